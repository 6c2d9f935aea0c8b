/*
 * Shows the proxy settings of a record it holds by reference and writes user edits straight back
 * into it. Load copies the record to the controls, Save copies the controls to the record, and
 * UpdateEnabling greys out whatever the chosen mode does not use. Each click or typed character
 * runs Save and emits Changed; OnApply runs Save again and reports a bad port. Controls are
 * registered by numeric id, and enabling and keyboard order work through that table. The page
 * loads afresh whenever it is shown.
 */
#include "server/dialog/VnConduvaPropertySheet_Proxy.h"

#include "server/dialog/VnDesktopProxySettings.h"
#include "server/dialog/VnDialogUnits.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QShowEvent>

#include <iterator>

namespace {

constexpr int PageWidth = 243;
constexpr int PageHeight = 193;

// Each id listed here must have been registered by _createControls, since _setEnabled throws for
// an unknown one.
const std::initializer_list<int> ManualGroup = {208, 1013, 210, 1014, 211, 1015, 212, 1017};
const std::initializer_list<int> ScriptGroup = {213, 1016};
constexpr int ModeIds[] = {1009, 1010, 1011, 1012};

// The port as the field holds it: decimal digits only, 1 to 65535.
bool ParsePort(const QString& text, std::int32_t& port)
{
    if (text.isEmpty() || text.size() > CVnConduvaPropertySheet_Proxy::PortMaxLength) {
        return false;
    }
    std::int32_t value = 0;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return false;
        }
        // "8080" builds up as 8, 80, 808, 8080.
        value = value * 10 + (c.unicode() - '0');
    }
    if (value < 1 || value > 65535) {
        return false;
    }
    // Written only on success, so after a refusal the caller's port keeps its former value.
    port = value;
    return true;
}

}  // namespace

// The record must outlive the page. The beep is held as a function object, so OnApply does not
// depend on QApplication directly.
CVnConduvaPropertySheet_Proxy::CVnConduvaPropertySheet_Proxy(CConfigData& workingCopy, QWidget* parent)
    : QWidget(parent), m_record(workingCopy), m_beep([] { QApplication::beep(); })
{
    setWindowTitle(QStringLiteral("Proxyeinstellungen"));
    _createControls();
    // Page initialised: load, then limit the port field.
    Load();
    m_port->setMaxLength(PortMaxLength);
    UpdateEnabling();
}

void CVnConduvaPropertySheet_Proxy::_createControls()
{
    setMinimumSize(VnDialogUnitsToPixels(*this, 0, 0, PageWidth, PageHeight).size());

    auto place = [this](QWidget* control, int id, int x, int y, int width, int height) {
        // Buttons and the example line have room to their right; labels before a field don't.
        const bool grow = qobject_cast<QAbstractButton*>(control) != nullptr || id == IdExampleLabel;
        VnPlaceInDialogUnits(*control, *this, x, y, width, height, grow);
        // Id 0 marks a control that gets neither an object name nor an entry in the table, as with
        // the group box.
        if (id != 0) {
            control->setObjectName(QStringLiteral("ctl%1").arg(id));
            m_controls[id] = control;
        }
    };

    // The group box comes first so that the controls drawn over it stay on top.
    auto* group = new QGroupBox(QStringLiteral("Proxyeinstellungen"), this);
    place(group, 0, 7, 31, 229, 154);

    m_useSystemProxy = new QCheckBox(QStringLiteral("&Standard Proxyeinstellungen verwenden"), this);
    place(m_useSystemProxy, IdUseSystemProxy, 7, 10, 146, 10);
    auto* systemSettings = new QPushButton(QStringLiteral("&Einstellungen..."), this);
    place(systemSettings, IdSystemSettings, 176, 7, 60, 14);

    m_modes = new QButtonGroup(this);
    const struct {
        int id;
        const char* text;
        int y;
        int width;
    } radios[] = {
        {IdModeNone, "&Kein Proxy verwenden", 44, 88},
        {IdModeAuto, "&Automatische Suche der Einstellungen", 57, 137},
        {IdModeManual, "&Manuelle Einstellungen", 71, 88},
        {IdModeScript, "A&utomatisches Konfigurationsskript verwenden", 150, 163},
    };
    // The position becomes the button's id in the group, 0 to 3, and Load and Save use that id as
    // the proxy mode. The rows must therefore stay in the order of the mode values.
    int position = 0;
    for (const auto& radio : radios) {
        auto* button = new QRadioButton(QString::fromUtf8(radio.text), this);
        place(button, radio.id, 14, radio.y, radio.width, 10);
        m_modes->addButton(button, position++);
    }

    // The buddy receives the focus when the user presses the label's mnemonic, so the fields are
    // created before their labels.
    auto label = [this, &place](int id, const char* text, int x, int y, int width, int height, QWidget* buddy) {
        auto* control = new QLabel(QString::fromUtf8(text), this);
        place(control, id, x, y, width, height);
        if (buddy != nullptr) {
            control->setBuddy(buddy);
        }
        return control;
    };
    auto edit = [this, &place](int id, int x, int y, int width) {
        auto* control = new QLineEdit(this);
        place(control, id, x, y, width, 14);
        return control;
    };

    m_address = edit(IdAddress, 76, 85, 95);
    m_port = edit(IdPort, 199, 85, 33);
    // The validator keeps out everything but digits while typing, yet lets the field be empty. The
    // range is checked only in ParsePort.
    m_port->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), m_port));
    m_exclude = edit(IdExclude, 76, 106, 156);
    m_script = edit(IdScript, 60, 162, 172);
    label(IdHttpProxyLabel, "&HTTP Proxy", 25, 86, 44, 8, m_address);
    label(IdPortLabel, "&Port", 180, 88, 14, 8, m_port);
    label(IdExcludeLabel, "Kei&n Proxy fur ", 25, 109, 48, 8, m_exclude);
    label(IdExampleLabel, "Beispiel: localhost, varnel.de, 127.0.0.1", 77, 122, 134, 8, nullptr);
    m_noLocal = new QCheckBox(QStringLiteral("&Lokale Adressen"), this);
    place(m_noLocal, IdNoLocal, 77, 134, 68, 10);
    label(IdScriptLabel, "A&dresse", 25, 164, 27, 8, m_script);

    // Keyboard order follows the page from top to bottom, not the order of creation.
    const int tabOrder[] = {IdUseSystemProxy, IdSystemSettings, IdModeNone, IdModeAuto, IdModeManual, IdAddress,
                            IdPort, IdExclude, IdNoLocal, IdModeScript, IdScript};
    // Links each control to the one before it, hence the start at 1. An id that was not registered
    // makes at() throw.
    for (std::size_t index = 1; index < std::size(tabOrder); ++index) {
        setTabOrder(m_controls.at(tabOrder[index - 1]), m_controls.at(tabOrder[index]));
    }

    // clicked fires on user action and not on setChecked, so Load can fill the controls without
    // marking the sheet as changed.
    connect(m_useSystemProxy, &QCheckBox::clicked, this, &CVnConduvaPropertySheet_Proxy::_onClicked);
    connect(m_noLocal, &QCheckBox::clicked, this, &CVnConduvaPropertySheet_Proxy::_onClicked);
    connect(m_modes, &QButtonGroup::buttonClicked, this, &CVnConduvaPropertySheet_Proxy::_onClicked);
    for (QLineEdit* field : {m_address, m_port, m_exclude, m_script}) {
        // textEdited reports only what the user typed, the counterpart of a change with the focus.
        connect(field, &QLineEdit::textEdited, this, &CVnConduvaPropertySheet_Proxy::_onTextEdited);
    }
    connect(systemSettings, &QPushButton::clicked, this, &CVnConduvaPropertySheet_Proxy::_runSystemSettings);
}

QWidget* CVnConduvaPropertySheet_Proxy::Control(int id) const
{
    // Gives null for an unknown id, whereas the internal lookups through at() throw.
    const auto found = m_controls.find(id);
    return found == m_controls.end() ? nullptr : found->second;
}

int CVnConduvaPropertySheet_Proxy::_checkedMode() const
{
    return m_modes->checkedId();  // -1 when none is checked
}

void CVnConduvaPropertySheet_Proxy::Load()
{
    m_useSystemProxy->setChecked(m_record.m_UseSystemProxy);
    // button() gives null for a value that is no id in the group, such as 7.
    QAbstractButton* mode = m_modes->button(m_record.m_ProxyMode);
    if (mode != nullptr) {
        mode->setChecked(true);
    } else {
        // A mode outside the group checks none of its buttons.
        m_modes->setExclusive(false);
        // An exclusive group does not let its checked button be unchecked, so exclusivity is off
        // for the length of this loop.
        for (QAbstractButton* button : m_modes->buttons()) {
            button->setChecked(false);
        }
        m_modes->setExclusive(true);
    }
    m_address->setText(QString::fromStdString(m_record.m_ProxyAddress));
    m_port->setText(QString::number(m_record.m_ProxyPort));
    m_exclude->setText(QString::fromStdString(m_record.m_ProxyExclude));
    m_noLocal->setChecked(m_record.m_ProxyNoLocal);
    m_script->setText(QString::fromStdString(m_record.m_ProxyScript));
}

bool CVnConduvaPropertySheet_Proxy::Save()
{
    m_record.m_UseSystemProxy = m_useSystemProxy->isChecked();
    m_record.m_ProxyMode = _checkedMode();
    m_record.m_ProxyAddress = m_address->text().toStdString();
    // A refused port ends Save here: the system proxy flag, mode and address are already in the
    // record, while the port, exclusions, local flag and script keep their former values.
    if (!ParsePort(m_port->text(), m_record.m_ProxyPort)) {
        return false;
    }
    m_record.m_ProxyExclude = m_exclude->text().toStdString();
    m_record.m_ProxyNoLocal = m_noLocal->isChecked();
    m_record.m_ProxyScript = m_script->text().toStdString();
    return true;
}

void CVnConduvaPropertySheet_Proxy::_setEnabled(std::initializer_list<int> ids, bool enabled)
{
    for (const int id : ids) {
        m_controls.at(id)->setEnabled(enabled);
    }
}

void CVnConduvaPropertySheet_Proxy::UpdateEnabling()
{
    // The page's own settings count only while the system proxy is off. If it is on, own is false
    // and the four modes and both groups are disabled, whatever mode is checked.
    const bool own = !m_useSystemProxy->isChecked();
    for (const int id : ModeIds) {
        m_controls.at(id)->setEnabled(own);
    }
    const int mode = _checkedMode();
    // Covers the -1 that _checkedMode gives when no button is checked.
    if (own && (mode < ProxyNone || mode > ProxyScript)) {
        return;  // no mode chosen: the groups keep their state
    }
    // At most one of the two groups is enabled: manual mode opens the address fields and closes
    // the script field, script mode does the reverse, and the other modes close both.
    _setEnabled(ManualGroup, own && mode == ProxyManual);
    _setEnabled(ScriptGroup, own && mode == ProxyScript);
}

bool CVnConduvaPropertySheet_Proxy::OnApply()
{
    if (Save()) {
        return true;
    }
    // Save fails only over the port, so the focus can go straight to that field.
    m_beep();
    m_port->setFocus(Qt::OtherFocusReason);
    return false;
}

void CVnConduvaPropertySheet_Proxy::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!event->spontaneous()) {  // the page became active, not the window re-exposed
        // Reloading shows what the record holds. A port that Save refused is thus replaced by the
        // last accepted one when the user returns to the page.
        Load();
        UpdateEnabling();
    }
}

void CVnConduvaPropertySheet_Proxy::_onClicked()
{
    // The result is ignored because OnApply repeats the check. UpdateEnabling reads the controls
    // and not the record, so it works even after a refused port.
    Save();
    UpdateEnabling();
    emit Changed();
}

void CVnConduvaPropertySheet_Proxy::_onTextEdited()
{
    // A port typed half-way fails quietly here; Apply and OK report it.
    Save();
    // Sent even if Save refused the port, so that the Apply button is enabled and can report it.
    emit Changed();
}

void CVnConduvaPropertySheet_Proxy::_runSystemSettings()
{
    // window() gives the top-level window that contains the page, here the property sheet. The
    // record is not touched, so Changed is not emitted.
    CVnDesktopProxySettings::RunModal(window());
}
