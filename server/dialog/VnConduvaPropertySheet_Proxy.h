// The page of the property sheet on which the proxy settings of the working copy are edited.
#pragma once

#include "server/settings/VnConfigData.h"

#include <QWidget>

#include <functional>
#include <map>

class QButtonGroup;
class QCheckBox;
class QLineEdit;
class QShowEvent;

class CVnConduvaPropertySheet_Proxy : public QWidget {
    Q_OBJECT

public:
    // Control ids; every control's object name is "ctl<id>".
    enum ControlId : int {
        IdUseSystemProxy = 206,
        IdHttpProxyLabel = 208,
        IdPortLabel = 210,
        IdExcludeLabel = 211,
        IdExampleLabel = 212,
        IdScriptLabel = 213,
        IdSystemSettings = 1001,
        IdModeNone = 1009,
        IdModeAuto = 1010,
        IdModeManual = 1011,
        IdModeScript = 1012,
        IdAddress = 1013,
        IdPort = 1014,
        IdExclude = 1015,
        IdScript = 1016,
        IdNoLocal = 1017,
    };
    static constexpr int PortMaxLength = 5;

    CVnConduvaPropertySheet_Proxy(CConfigData& workingCopy, QWidget* parent = nullptr);

    QWidget* Control(int id) const;

    void Load();
    // Controls to the working copy in exchange order; stops at a port that is not 1 to 65535
    // and reports false (the fields before it are saved already).
    bool Save();
    void UpdateEnabling();
    // Apply or OK: save; on a bad port beep and put the focus there. False keeps the sheet open.
    bool OnApply();

    // The beep of a failed save; tests replace it to count.
    void SetBeep(std::function<void()> beep) { m_beep = std::move(beep); }

signals:
    void Changed();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void _createControls();
    void _onClicked();
    void _onTextEdited();
    void _runSystemSettings();
    void _setEnabled(std::initializer_list<int> ids, bool enabled);
    int _checkedMode() const;

    CConfigData& m_record;
    std::map<int, QWidget*> m_controls;
    QCheckBox* m_useSystemProxy = nullptr;
    QButtonGroup* m_modes = nullptr;
    QLineEdit* m_address = nullptr;
    QLineEdit* m_port = nullptr;
    QLineEdit* m_exclude = nullptr;
    QCheckBox* m_noLocal = nullptr;
    QLineEdit* m_script = nullptr;
    std::function<void()> m_beep;
};
