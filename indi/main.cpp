// The entry points the INDI driver library calls; one dome per process.
#include <dlfcn.h>

#include <cstdio>
#include <memory>
#include <string>

#include "indidriver.h"
#include "qir_dome.h"
#include "qir_input.h"

namespace {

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
