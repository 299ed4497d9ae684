// The library's two entry points: the host asks for the plug-in's name and
// then has the factory create one driver object.
#include <new>

#include "x2dome.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

PLUGIN_EXPORT int sbPlugInName2(BasicStringInterface& name)
{
    name = PLUGIN_NAME;
    return 0;
}

PLUGIN_EXPORT int sbPlugInFactory2(const char* selection, const int& instanceIndex,
                                   SerXInterface* serX, TheSkyXFacadeForDriversInterface* theSkyX,
                                   SleeperInterface* sleeper, BasicIniUtilInterface* iniUtil,
                                   LoggerInterface* logger, MutexInterface* ioMutex,
                                   TickCountInterface* tickCount, void** driver)
{
    *driver = nullptr;
    X2Dome* dome = new (std::nothrow) X2Dome(selection, instanceIndex, serX, theSkyX, sleeper, iniUtil, logger,
                              ioMutex, tickCount);
    // The object's address is also that of its DomeDriverInterface part.
    if (dome)
        *driver = static_cast<DomeDriverInterface*>(dome);
    return 0;
}
