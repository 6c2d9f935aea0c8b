/*
 * Builds the form on which a user name and a password are typed, and hands the entries back as
 * strings. The private constructor lays out the same controls for both uses. ForProxy and
 * ForServer compose the message before they call it, and ForProxy then decides whether the save
 * box shows. OK follows the user name field through _updateOk. The caller runs the returned dialog
 * and reads the fields once it is accepted.
 */
#include "server/dialog/VnCredentialsDialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

const QString CVnCredentialsDialog::Caption = QStringLiteral("Varnel Conduva");
const QString CVnCredentialsDialog::ProxyMessage = QStringLiteral("Bitte geben Sie das Passwort für den Proxy %s an.");

CVnCredentialsDialog::CVnCredentialsDialog(const QString& message, const QString& userName)
{
    setWindowTitle(Caption);
    m_message = new QLabel(message, this);
    m_message->setObjectName(QStringLiteral("message"));
    m_message->setWordWrap(true);
    m_message->setTextFormat(Qt::PlainText);  // names come from outside; never markup

    m_userName = new QLineEdit(userName, this);
    m_userName->setObjectName(QStringLiteral("userName"));
    // Set after the preset name is in the field, so a name longer than UserNameMaxLength is cut to
    // that length.
    m_userName->setMaxLength(UserNameMaxLength);
    m_password = new QLineEdit(this);
    m_password->setObjectName(QStringLiteral("password"));
    m_password->setMaxLength(PasswordMaxLength);
    m_password->setEchoMode(QLineEdit::Password);
    m_save = new QCheckBox(QStringLiteral("&Anmeldedaten speichern"), this);
    m_save->setObjectName(QStringLiteral("save"));
    // Hidden until ForProxy shows it, so a dialog from ForServer comes up without it.
    m_save->hide();

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("&Benutzername:"), m_userName);
    form->addRow(QStringLiteral("&Kennwort:"), m_password);
    form->addRow(QString(), m_save);

    auto* buttons = new QDialogButtonBox(this);
    m_ok = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QStringLiteral("Abbrechen"), QDialogButtonBox::RejectRole);
    m_ok->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_userName, &QLineEdit::textChanged, this, &CVnCredentialsDialog::_updateOk);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_message);
    layout->addLayout(form);
    layout->addWidget(buttons);
    setMinimumWidth(420);
    // The preset name went in before textChanged was connected, so the state of OK has to be set
    // once by hand.
    _updateOk();
    (userName.isEmpty() ? m_userName : m_password)->setFocus(Qt::OtherFocusReason);
}

namespace {

QString WithRealm(QString message, const QString& realm)
{
    if (!realm.isEmpty()) {
        message += QStringLiteral("\nBereich: ") + realm;
    }
    return message;
}

}  // namespace

std::unique_ptr<CVnCredentialsDialog> CVnCredentialsDialog::ForProxy(const QString& target, const QString& userName, bool offerSave,
                                                     bool save, const QString& realm)
{
    QString message = ProxyMessage;
    // Done before the realm is appended, so a "%s" inside a realm stays as it is. With target
    // "proxy:8080" and realm "Intern" the message names proxy:8080 and gets a second line
    // "Bereich: Intern".
    message.replace(QLatin1String("%s"), target);
    message = WithRealm(message, realm);
    std::unique_ptr<CVnCredentialsDialog> dialog(new CVnCredentialsDialog(message, userName));
    dialog->m_save->setVisible(offerSave);
    dialog->m_save->setChecked(offerSave && save);
    return dialog;
}

std::unique_ptr<CVnCredentialsDialog> CVnCredentialsDialog::ForServer(const QString& server, const QString& realm, const QString& userName)
{
    const QString message =
        WithRealm(QStringLiteral("Der Server %1 verlangt einen Benutzernamen und ein Kennwort.").arg(server), realm);
    return std::unique_ptr<CVnCredentialsDialog>(new CVnCredentialsDialog(message, userName));
}

QString CVnCredentialsDialog::UserName() const { return m_userName->text(); }

QString CVnCredentialsDialog::Password() const { return m_password->text(); }

// Asks isHidden, not isVisible: once the dialog has closed none of its children is visible, but
// the box counts as hidden only if it was hidden itself.
bool CVnCredentialsDialog::SaveChecked() const { return !m_save->isHidden() && m_save->isChecked(); }

// Password() returns an empty string after this, so the caller has to take the text first.
void CVnCredentialsDialog::WipePassword()
{
    m_password->setText(QString(m_password->text().size(), QLatin1Char(' ')));
    m_password->clear();
}

void CVnCredentialsDialog::_updateOk()
{
    // An empty user name can't authenticate anywhere.
    m_ok->setEnabled(!m_userName->text().isEmpty());
}
