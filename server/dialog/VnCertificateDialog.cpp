/*
 * Builds a modal-style question about a server certificate: a warning icon and heading, the
 * certificate's fields, the question itself and two buttons. The texts are copied into labels
 * once, in the constructor, so later changes to the caller's structure do not show. The answer is
 * the dialog's result code, accepted or rejected, and refusing is the preset choice.
 */
#include "server/dialog/VnCertificateDialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace {

// The label belongs to parent, which deletes it. The object name lets a label be found from
// outside, for example with findChild.
QLabel* PlainLabel(const QString& text, QWidget* parent, const char* name)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);  // certificate fields are outside input
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

}  // namespace

CVnCertificateDialog::CVnCertificateDialog(const VnCertificateTexts& certificate, QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Varnel Conduva"));

    auto* icon = new QLabel(this);
    // The style supplies the size, so the icon matches the desktop's own message boxes.
    const int size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning, nullptr, this).pixmap(size, size));
    auto* heading = PlainLabel(
        QStringLiteral("Das Sicherheitszertifikat des Servers %1 ist nicht vertrauenswürdig.").arg(certificate.host),
        this, "heading");

    // Created without a parent; adding it to the main layout below hands it over to the dialog.
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Ausgestellt für:"), PlainLabel(certificate.subject, this, "subject"));
    form->addRow(QStringLiteral("Ausgestellt von:"), PlainLabel(certificate.issuer, this, "issuer"));
    form->addRow(QStringLiteral("Gültig ab:"), PlainLabel(certificate.validFrom, this, "validFrom"));
    form->addRow(QStringLiteral("Gültig bis:"), PlainLabel(certificate.validTo, this, "validTo"));
    form->addRow(QStringLiteral("Fehler:"), PlainLabel(certificate.errorText, this, "error"));

    auto* question = PlainLabel(
        QStringLiteral("Möchten Sie diesem Zertifikat für diese Anfrage vertrauen und fortfahren?"), this, "question");

    auto* buttons = new QDialogButtonBox(this);
    m_accept = buttons->addButton(QStringLiteral("&Fortfahren"), QDialogButtonBox::AcceptRole);
    m_refuse = buttons->addButton(QStringLiteral("Abbrechen"), QDialogButtonBox::RejectRole);
    // Going on with an untrusted certificate must be a deliberate choice.
    m_accept->setAutoDefault(false);
    // Enter therefore refuses, just as Escape does in any QDialog. With no explicit default, the
    // button box would pick its first accept button when shown.
    m_refuse->setDefault(true);
    m_refuse->setFocus(Qt::OtherFocusReason);
    // The box translates button roles into these signals, so closing depends on the roles given
    // above and not on the button texts.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* top = new QHBoxLayout;
    top->addWidget(icon, 0, Qt::AlignTop);
    top->addWidget(heading, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(form);
    layout->addWidget(question);
    layout->addWidget(buttons);
    setMinimumWidth(440);
}
