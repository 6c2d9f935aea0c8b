// Shows a server certificate that failed verification and asks whether to go on with it.
#pragma once

#include <QDialog>

class QPushButton;

struct VnCertificateTexts {
    QString host;
    QString subject;
    QString issuer;
    QString validFrom;
    QString validTo;
    QString errorText;
};

class CVnCertificateDialog : public QDialog {
    Q_OBJECT

public:
    explicit CVnCertificateDialog(const VnCertificateTexts& certificate, QWidget* parent = nullptr);

    QPushButton& AcceptButton() { return *m_accept; }
    QPushButton& RefuseButton() { return *m_refuse; }

private:
    QPushButton* m_accept = nullptr;
    QPushButton* m_refuse = nullptr;
};
