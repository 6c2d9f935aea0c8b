// Lets the user choose the dial-up profile to connect, the counterpart of the phonebook dialog.
#pragma once

#include <QDialog>
#include <QStringList>

class QListWidget;
class QPushButton;

class CVnDialupChooserDialog : public QDialog {
    Q_OBJECT

public:
    CVnDialupChooserDialog(const QStringList& names, const QString& preselected, QWidget* parent = nullptr);

    // The chosen name; empty when nothing is chosen.
    QString Chosen() const;

    QListWidget& List() { return *m_list; }
    QPushButton& ConnectButton() { return *m_connect; }

private:
    QListWidget* m_list = nullptr;
    QPushButton* m_connect = nullptr;
};
