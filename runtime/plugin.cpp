/*
 * Brings the dome plug-in into the process and builds its one driver object. load must succeed
 * before create, because create calls through the two entry points that load resolved. create
 * makes the host services, hands them to the factory and then asks the driver for the interfaces
 * it may offer beside its main one.
 */
#include "plugin.h"

#include <dlfcn.h>

#include <utility>

#include "x2ids.h"

namespace qirhost {

PlugIn::~PlugIn()
{
    // The driver's code lives in the library, so it is deleted while the library is still mapped;
    // after dlclose its destructor could no longer run.
    delete dome;
    if (m_library)
        dlclose(m_library);
}

bool PlugIn::load(const std::string& path, std::string& error)
{
    // A bare file name would make dlopen search the library path.
    const std::string where = path.find('/') == std::string::npos ? "./" + path : path;
    m_library = dlopen(where.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_library) {
        const char* why = dlerror();
        error = "cannot load the plug-in " + path + ": " + (why ? why : "unknown error");
        return false;
    }
    m_name = reinterpret_cast<NameFn>(dlsym(m_library, "sbPlugInName2"));
    m_factory = reinterpret_cast<FactoryFn>(dlsym(m_library, "sbPlugInFactory2"));
    if (!m_name || !m_factory) {
        error = path + " is not a dome plug-in (sbPlugInName2 or sbPlugInFactory2 missing)";
        return false;
    }
    return true;
}

bool PlugIn::create(IniFile& ini, DialogFactory factory, std::string& error,
                    MutexInterface* mutex)
{
    StdString name;
    m_name(name);
    pluginName = name.str();

    SerXInterface* serial = new PosixSerial(line);
    TheSkyXFacadeForDriversInterface* facade = new Facade(std::move(factory));
    SleeperInterface* sleeper = new RealSleeper();
    BasicIniUtilInterface* store = new IniStore(ini);
    LoggerInterface* logger = new Logger();
    if (!mutex)
        mutex = new PthreadMutex();
    TickCountInterface* ticks = new TickCount();
    void* driver = nullptr;
    const int instance = 0;
    m_factory("", instance, serial, facade, sleeper, store, logger, mutex, ticks, &driver);
    if (!driver) {
        // No driver exists to delete the services, so they are freed here, a mutex passed in by
        // the caller included.
        delete serial;
        delete facade;
        delete sleeper;
        delete store;
        delete logger;
        delete mutex;
        delete ticks;
        error = "the plug-in created no driver";
        return false;
    }
    dome = static_cast<DomeDriverInterface*>(driver);
    // Null before each query, so an interface the driver does not fill in reads as null.
    void* answer = nullptr;
    dome->queryAbstraction(X2_ID_SERIAL_PORT_PARAMS2, &answer);
    serialParams = static_cast<SerialPortParams2Interface*>(answer);
    answer = nullptr;
    dome->queryAbstraction(X2_ID_MODAL_SETTINGS_DIALOG, &answer);
    settingsDialog = static_cast<ModalSettingsDialogInterface*>(answer);
    answer = nullptr;
    dome->queryAbstraction(QIRDOME_ID_CONTROLLER_STATUS, &answer);
    status = static_cast<ControllerStatusInterface*>(answer);
    return true;
}

}  // namespace qirhost
