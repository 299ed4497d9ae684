/*
 * Creates a uniquely named temporary folder and removes it, with its settings file, on
 * destruction.
 */
#include "scratch.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace domehost {

bool ScratchFolder::make()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/domehost-demo-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable, null-terminated copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        return false;
    m_path = buf.data();
    return true;
}

ScratchFolder::~ScratchFolder()
{
    if (m_path.empty())
        return;
    for (const char* name : {"/QIRDome.ini"})
        ::unlink((m_path + name).c_str());
    ::rmdir(m_path.c_str());
}

}  // namespace domehost
