// Asks the user for a user name and a password: for a proxy (with the optional save check box)
// or for a server that demands authentication.
#pragma once

#include <QDialog>

#include <memory>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

class CVnCredentialsDialog : public QDialog {
    Q_OBJECT

public:
    static const QString Caption;
    static const QString ProxyMessage;  // "%s" is the proxy
    static constexpr int UserNameMaxLength = 513;
    static constexpr int PasswordMaxLength = 256;

    // For a proxy: the message names target; offerSave shows the save check box, ticked as save.
    static std::unique_ptr<CVnCredentialsDialog> ForProxy(const QString& target, const QString& userName, bool offerSave, bool save,
                                                          const QString& realm = QString());
    // For a server; realm may be empty.
    static std::unique_ptr<CVnCredentialsDialog> ForServer(const QString& server, const QString& realm, const QString& userName);

    QString UserName() const;
    QString Password() const;
    bool SaveChecked() const;
    // Overwrites the typed password in the field.
    void WipePassword();

    QLabel& Message() { return *m_message; }
    QLineEdit& UserNameField() { return *m_userName; }
    QLineEdit& PasswordField() { return *m_password; }
    QCheckBox& SaveBox() { return *m_save; }
    QPushButton& OkButton() { return *m_ok; }

private:
    CVnCredentialsDialog(const QString& message, const QString& userName);
    void _updateOk();

    QLabel* m_message = nullptr;
    QLineEdit* m_userName = nullptr;
    QLineEdit* m_password = nullptr;
    QCheckBox* m_save = nullptr;
    QPushButton* m_ok = nullptr;
};
