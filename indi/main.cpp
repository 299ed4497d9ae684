// The entry points the INDI driver library calls; one dome per process.
//
// main() is INDI's (libindidriver), which knows only its own -v. --help and
// --version, and a word it would not take, are answered before it runs (and
// before the dome object is made): a function run at load with the program's
// arguments, which indiserver's start of the driver (no arguments) passes by.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

#include <memory>
#include <string>

#include "indidriver.h"
#include "qir_dome.h"
#include "qir_input.h"
#include "serial_ports.h"

namespace {

const char* const kUsage =
    "usage: indi_qir_dome [-v]\n"
    "\n"
    "The INDI dome driver of the QIR Mirovanth controller, through the QIRDome\n"
    "plug-in; also a weather device (the controller's rain sensor). indiserver\n"
    "starts it; clients set its port (DEVICE_PORT, with the ports found as\n"
    "SYSTEM_PORTS) and connect.\n"
    "\n"
    "  -v                   more of INDI's own messages on stderr (repeatable)\n"
    "  --help               this text (also -h)\n"
    "  --version            the version of the driver and of the plug-in's driver\n"
    "\n"
    "The plug-in library: $QIRDOME_PLUGIN, else the installed one; the settings:\n"
    "$QIRDOME_SETTINGS, else the one store of every host here. The default port:\n"
    "the one /dev/serial/by-id name when there is exactly one, else /dev/ttyUSB0.\n"
    "\n"
    "example: indiserver indi_qir_dome\n";

__attribute__((constructor(101))) void answerCommandLine(int argc, char** argv, char**)
{
    if (!argv)
        return;
    for (int i = 1; i < argc && argv[i]; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            std::fputs(kUsage, stdout);
            std::fflush(stdout);
            std::_Exit(0);
        }
        if (std::strcmp(arg, "--version") == 0) {
            std::printf("%s\n", qirhost::versionLine("indi_qir_dome").c_str());
            std::fflush(stdout);
            std::_Exit(0);
        }
        // INDI's own -v, -vv, ...
        const bool verbose = arg[0] == '-' && arg[1] == 'v' && std::strspn(arg + 1, "v") == std::strlen(arg + 1);
        if (!verbose) {
            std::fprintf(stderr, "indi_qir_dome: %s %s (try --help)\n",
                         arg[0] == '-' ? "unknown option" : "unexpected word", arg);
            std::_Exit(1);
        }
    }
}

// Passes libindi's callbacks on unchanged to a single dome object. It is built before main runs
// and destroyed when the process leaves through exit(), which is when its destructor stops and
// releases the dome.
std::unique_ptr<qirindi::QirDome> g_dome(new qirindi::QirDome());

using Dispatch = int (*)(XMLEle*, char*);

}  // namespace

// Every message from a client (and every entry of the saved configuration)
// reaches the driver through the library's dispatch(), which reads the
// numbers and hands the texts on. This one, found first, checks the raw
// message (qir_input.h) and refuses it whole, or hands it to the library's.
extern "C" int dispatch(XMLEle* root, char msg[])
{
    static const Dispatch library = reinterpret_cast<Dispatch>(dlsym(RTLD_NEXT, "dispatch"));
    if (!library) {
        std::snprintf(msg, MAXRBUF, "INDI's dispatch was not found: %s", dlerror());
        return -1;
    }
    std::string property;
    const std::string why = qirindi::clientMessageProblem(root, property);
    if (!why.empty()) {
        g_dome->refuseInput(property, why);
        return 0;
    }
    return library(root, msg);
}

void ISGetProperties(const char* dev)
{
    // A null dev counts as a match; the first matching request also starts the worker.
    g_dome->ISGetProperties(dev);
}

void ISNewSwitch(const char* dev, const char* name, ISState* states, char* names[], int n)
{
    g_dome->ISNewSwitch(dev, name, states, names, n);
}

void ISNewText(const char* dev, const char* name, char* texts[], char* names[], int n)
{
    g_dome->ISNewText(dev, name, texts, names, n);
}

void ISNewNumber(const char* dev, const char* name, double values[], char* names[], int n)
{
    g_dome->ISNewNumber(dev, name, values, names, n);
}

void ISNewBLOB(const char* dev, const char* name, int sizes[], int blobsizes[], char* blobs[],
               char* formats[], char* names[], int n)
{
    g_dome->ISNewBLOB(dev, name, sizes, blobsizes, blobs, formats, names, n);
}

void ISSnoopDevice(XMLEle* root)
{
    g_dome->ISSnoopDevice(root);
}
