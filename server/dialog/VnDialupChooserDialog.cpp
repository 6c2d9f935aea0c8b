/*
 * Builds the profile list with its two buttons and ties the connect button to the list's current
 * row. Accepting only closes the dialog; the caller then reads the choice through Chosen, while
 * the dialog still exists.
 */
#include "server/dialog/VnDialupChooserDialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

CVnDialupChooserDialog::CVnDialupChooserDialog(const QStringList& names, const QString& preselected, QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Varnel Conduva"));
    auto* prompt = new QLabel(names.isEmpty() ? QStringLiteral("Es sind keine Verbindungen eingerichtet.")
                                              : QStringLiteral("Wählen Sie die Verbindung, die hergestellt werden soll:"),
                              this);
    prompt->setObjectName(QStringLiteral("prompt"));
    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("profiles"));
    m_list->addItems(names);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    // The first match counts, and -1 means none. With the names A and B, B selects row 1 and an
    // unknown C falls back to row 0. In an empty list row 0 doesn't exist, so there is no current
    // item.
    const int preselectedRow = names.indexOf(preselected);
    m_list->setCurrentRow(preselectedRow >= 0 ? preselectedRow : 0);

    auto* buttons = new QDialogButtonBox(this);
    m_connect = buttons->addButton(QStringLiteral("&Verbinden"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QStringLiteral("Abbrechen"), QDialogButtonBox::RejectRole);
    m_connect->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_list, &QListWidget::itemDoubleClicked, this, &QDialog::accept);
    auto updateConnect = [this] { m_connect->setEnabled(m_list->currentItem() != nullptr); };
    connect(m_list, &QListWidget::currentItemChanged, this, updateConnect);
    // setCurrentRow ran before the signal was connected, so the first state has to be set by hand;
    // otherwise the button would stay enabled on an empty list.
    updateConnect();

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(prompt);
    layout->addWidget(m_list);
    layout->addWidget(buttons);
    setMinimumWidth(320);
}

QString CVnDialupChooserDialog::Chosen() const
{
    const QListWidgetItem* item = m_list->currentItem();
    return item == nullptr ? QString() : item->text();
}
