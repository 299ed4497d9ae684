// The dome plug-in as domehost loads it: the library through dlopen and its
// two entry points, then one driver object created with fresh host services.
#pragma once

#include <memory>
#include <string>

#include "controller_status.h"
#include "inifile.h"
#include "services.h"
#include "x2driver.h"

namespace qirhost {

class PlugIn {
public:
    PlugIn() = default;
    // Deletes the driver (which deletes the services it was given), then
    // unloads the library.
    ~PlugIn();
    PlugIn(const PlugIn&) = delete;
    PlugIn& operator=(const PlugIn&) = delete;

    bool load(const std::string& path, std::string& error);

    // Creates the driver with fresh services. The facade hands out dialogs
    // through factory; the settings store works on ini. A mutex given here
    // is handed to the driver (which then owns it) instead of a new
    // PthreadMutex.
    bool create(IniFile& ini, DialogFactory factory, std::string& error,
                MutexInterface* mutex = nullptr);

    std::string pluginName;
    DomeDriverInterface* dome = nullptr;
    SerialPortParams2Interface* serialParams = nullptr;
    ModalSettingsDialogInterface* settingsDialog = nullptr;
    // The controller's own status, our interface beside the host's (null
    // from a library that does not offer it).
    ControllerStatusInterface* status = nullptr;
    // What came back on the plug-in's port since it last opened it.
    std::shared_ptr<LineActivity> line = std::make_shared<LineActivity>();
    bool anyByteCame() const { return line->bytesRead > 0; }

private:
    typedef int (*NameFn)(BasicStringInterface&);
    typedef int (*FactoryFn)(const char*, const int&, SerXInterface*,
                             TheSkyXFacadeForDriversInterface*, SleeperInterface*,
                             BasicIniUtilInterface*, LoggerInterface*, MutexInterface*,
                             TickCountInterface*, void**);

    void* m_library = nullptr;
    NameFn m_name = nullptr;
    FactoryFn m_factory = nullptr;
};

}  // namespace qirhost
