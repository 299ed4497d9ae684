// A client of an INDI server speaking its XML protocol on the loopback port,
// as KStars does: it asks for every property, keeps the last state and
// values of each property of one device from the server's def/set/del
// messages, and sends new values.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"

namespace indiclient {

struct Property {
    std::string kind;    // Number, Switch, Text, Light
    std::string state;   // Idle, Ok, Busy, Alert
    // Maps element name to its text, unescaped and trimmed; numbers stay strings.
    std::map<std::string, std::string> values;
    // Starts again at 0 when the property is redefined, so a count noted earlier compares only
    // within one definition.
    int sets = 0;        // set messages since it was defined
};

// A reader thread started by open() fills the state, and the getters copy it out under m_mutex
// from the caller's thread. Open a client once: m_closed is not reset, and assigning to m_thread
// while it is still joinable would terminate the program.
class Client {
public:
    explicit Client(std::string device) : m_device(std::move(device)) {}
    ~Client() { close(); }

    // After a failed request m_fd stays open, and close() or the destructor releases it.
    bool open(int port)
    {
        m_fd = childprocess::connectLoopback(port);
        if (m_fd < 0)
            return false;
        // No device is named here, so the server may describe others as well; take() drops what
        // isn't for m_device.
        if (!send("<getProperties version=\"1.7\"/>\n"))
            return false;
        m_thread = std::thread([this] {
            char buffer[8192];
            ssize_t n;
            // Blocks without holding the mutex, so getters aren't held up while the line is quiet.
            // It returns 0 or less when the server hangs up, on an error, or after the shutdown in
            // close().
            while ((n = ::read(m_fd, buffer, sizeof buffer)) > 0) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_stream.append(buffer, static_cast<size_t>(n));
                parse();
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            m_closed = true;
        });
        return true;
    }

    void close()
    {
        // Wakes the reader from its blocking read; without this the join below could wait forever.
        if (m_fd >= 0)
            ::shutdown(m_fd, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        // Closed only after the join, because the reader still uses m_fd until then and the system
        // could give the number to another file.
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    // Becomes true when the reader has ended, so it is still false before open() and after a
    // failed one.
    bool closed() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_closed;
    }

    bool has(const std::string& name) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_props.count(name) != 0;
    }
    // Returns a copy that stays valid while the reader goes on. An unknown name gives a blank
    // Property with sets at 0.
    Property get(const std::string& name) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_props.find(name);
        return it == m_props.end() ? Property() : it->second;
    }
    // An unknown property, an unknown element and an empty value all give an empty string; has()
    // tells the first case apart.
    std::string value(const std::string& name, const std::string& element) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_props.find(name);
        if (it == m_props.end())
            return std::string();
        const auto v = it->second.values.find(element);
        return v == it->second.values.end() ? std::string() : v->second;
    }
    // The device's last messages, oldest first.
    std::vector<std::string> messages() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }

    // kind: Switch, Number or Text; values: element and its text.
    bool set(const std::string& kind, const std::string& name,
             const std::vector<std::pair<std::string, std::string>>& values)
    {
        std::string xml = "<new" + kind + "Vector device=\"" + escape(m_device) + "\" name=\"" +
                          escape(name) + "\">\n";
        for (const auto& v : values)
            xml += "  <one" + kind + " name=\"" + escape(v.first) + "\">" + escape(v.second) +
                   "</one" + kind + ">\n";
        xml += "</new" + kind + "Vector>\n";
        return send(xml);
    }

private:
    bool send(const std::string& text)
    {
        size_t done = 0;
        while (done < text.size()) {
            // May take just part of the text, hence the loop. MSG_NOSIGNAL turns a connection
            // closed by the peer into an error return instead of a SIGPIPE that would end the
            // process.
            const ssize_t n = ::send(m_fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    static std::string escape(const std::string& s)
    {
        std::string out;
        for (char c : s) {
            switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
            }
        }
        return out;
    }
    // Works in a single pass, so an escaped ampersand followed by "lt;" comes out as the literal
    // text of an entity and is not decoded twice.
    static std::string unescape(const std::string& s)
    {
        std::string out;
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i] != '&') {
                out += s[i];
                continue;
            }
            static const std::pair<const char*, char> named[] = {
                {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
            bool found = false;
            for (const auto& n : named) {
                const size_t len = std::char_traits<char>::length(n.first);
                if (s.compare(i, len, n.first) == 0) {
                    out += n.second;
                    // The loop adds the last step: for a four-character entity i moves by 3 here
                    // and by 1 there.
                    i += len - 1;
                    found = true;
                    break;
                }
            }
            // An entity not in the table, such as a numeric one, is kept as it stands, starting
            // with its ampersand.
            if (!found)
                out += s[i];
        }
        return out;
    }
    static std::string attribute(const std::string& tag, const std::string& name)
    {
        // The leading blank keeps a search for "name" from matching the end of a longer attribute
        // name.
        const std::string key = " " + name + "=\"";
        size_t at = tag.find(key);
        if (at == std::string::npos) {
            const std::string key2 = "\n" + name + "=\"";
            at = tag.find(key2);
            if (at == std::string::npos)
                return std::string();
        }
        // Both keys have the same length, so key.size() fits whichever one matched.
        const size_t begin = at + key.size();
        return unescape(tag.substr(begin, tag.find('"', begin) - begin));
    }
    static std::string trim(const std::string& s)
    {
        const size_t a = s.find_first_not_of(" \t\r\n");
        if (a == std::string::npos)
            return std::string();
        return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
    }

    // Takes every whole top-level element off the front of the stream.
    void parse()
    {
        size_t at = 0;
        while (true) {
            const size_t lt = m_stream.find('<', at);
            if (lt == std::string::npos) {
                // Nothing but text between elements is left, so all of it is dropped.
                at = m_stream.size();
                break;
            }
            const size_t nameEnd = m_stream.find_first_of(" \t\r\n/>", lt + 1);
            if (nameEnd == std::string::npos) {
                // The tag is cut off in mid-name. Keeping the stream from its bracket lets the
                // next read complete it; the two breaks below do the same for an unfinished tag
                // and a missing end tag.
                at = lt;
                break;
            }
            const std::string tagName = m_stream.substr(lt + 1, nameEnd - lt - 1);
            const size_t gt = m_stream.find('>', lt);
            if (gt == std::string::npos) {
                at = lt;
                break;
            }
            const bool selfClosed = m_stream[gt - 1] == '/';
            size_t end = gt + 1;
            // The XML declaration and stray end tags have no end tag of their own to wait for;
            // waiting would stall the stream.
            if (!selfClosed && !tagName.empty() && tagName[0] != '?' && tagName[0] != '/') {
                const size_t close = m_stream.find("</" + tagName + ">", gt);
                if (close == std::string::npos) {
                    at = lt;
                    break;
                }
                // The 3 covers the two characters before the name in the end tag and the one after
                // it.
                end = close + tagName.size() + 3;
            }
            take(tagName, m_stream.substr(lt, end - lt), m_stream.substr(lt + 1, gt - lt - 1));
            at = end;
        }
        m_stream.erase(0, at);
    }

    void take(const std::string& tagName, const std::string& whole, const std::string& head)
    {
        if (attribute(head, "device") != m_device)
            return;
        if (tagName == "message") {
            m_messages.push_back(attribute(head, "timestamp") + " " + attribute(head, "message"));
            // Keeps the latest 30 messages.
            if (m_messages.size() > 30)
                m_messages.erase(m_messages.begin());
            return;
        }
        if (tagName == "delProperty") {
            const std::string name = attribute(head, "name");
            // A deletion without a name applies to the whole device.
            if (name.empty())
                m_props.clear();
            else
                m_props.erase(name);
            return;
        }
        const bool def = tagName.rfind("def", 0) == 0, set = tagName.rfind("set", 0) == 0;
        // Nine characters are the prefix and "Vector", so 10 leaves at least one for the kind:
        // defNumberVector has 15, and the 6 from position 3 are "Number".
        if ((!def && !set) || tagName.size() < 10 ||
            tagName.compare(tagName.size() - 6, 6, "Vector") != 0)
            return;
        const std::string kind = tagName.substr(3, tagName.size() - 9);
        const std::string name = attribute(head, "name");
        if (set && !m_props.count(name))
            return;   // sent while not defined: nothing to update
        Property& p = m_props[name];
        if (def) {
            // A new definition discards old values and the count, whereas a set message leaves
            // elements it doesn't mention untouched.
            p = Property();
            p.kind = kind;
        } else {
            ++p.sets;
        }
        const std::string state = attribute(head, "state");
        // A message without a state keeps the last one.
        if (!state.empty())
            p.state = state;
        const std::string child = (def ? "<def" : "<one") + kind;
        // Starts at 1 because the vector's own opening tag begins with the same text as its
        // children in a definition.
        for (size_t at = whole.find(child, 1); at != std::string::npos;
             at = whole.find(child, at + 1)) {
            const size_t gt = whole.find('>', at);
            if (gt == std::string::npos)
                break;
            const std::string childHead = whole.substr(at, gt - at);
            // The value runs to the next bracket, normally the child's end tag.
            const size_t close = whole.find('<', gt);
            if (close == std::string::npos)
                break;
            p.values[attribute(childHead, "name")] = trim(unescape(whole.substr(gt + 1, close - gt - 1)));
        }
    }

    std::string m_device;
    int m_fd = -1;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    // Received text not yet parsed, which may end in the middle of an element.
    std::string m_stream;
    bool m_closed = false;
    std::map<std::string, Property> m_props;
    std::vector<std::string> m_messages;
};

}  // namespace indiclient
