// The entry points the INDI driver library calls; one dome per process.
#include <memory>

#include "qir_dome.h"

namespace {

// Passes libindi's callbacks on unchanged to a single dome object. It is built before main runs
// and destroyed when the process leaves through exit(), which is when its destructor stops and
// releases the dome.
std::unique_ptr<qirindi::QirDome> g_dome(new qirindi::QirDome());

}  // namespace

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
