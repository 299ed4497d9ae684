// A client of the Alpaca server as its users' programs are one: a libcurl
// handle that keeps its connection between requests, and each answer with
// its HTTP status, its body read as JSON and how long it took. The server
// tests and the benchmark's server figures both ask through it.
#pragma once

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <string>

namespace alpacaclient {

struct Reply {
    long status = 0;             // 0: no answer (transport says why)
    std::string body;
    nlohmann::json j;            // the body as JSON; discarded when it is none
    double seconds = 0;
    std::string transport;       // libcurl's error when no answer came
    bool ok() const { return status == 200 && j.is_object() && j.value("ErrorNumber", -1) == 0; }
    int error() const { return j.is_object() ? j.value("ErrorNumber", -1) : -1; }
    std::string message() const { return j.is_object() ? j.value("ErrorMessage", "") : body; }
};

class Client {
public:
    explicit Client(long timeoutMs = 20000) : m_curl(curl_easy_init()), m_timeoutMs(timeoutMs) {}
    ~Client() { curl_easy_cleanup(m_curl); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    Reply request(const std::string& method, const std::string& url, const std::string& body = "")
    {
        Reply r;
        curl_easy_reset(m_curl);   // the options go, the connection stays
        curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(m_curl, CURLOPT_TIMEOUT_MS, m_timeoutMs);
        curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(m_curl, CURLOPT_PROXY, "");   // loopback, whatever the environment says
        curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &Client::collect);
        curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &r.body);
        if (method == "PUT") {
            curl_easy_setopt(m_curl, CURLOPT_CUSTOMREQUEST, "PUT");
            curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, body.c_str());
        } else if (method != "GET") {
            curl_easy_setopt(m_curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        const auto start = std::chrono::steady_clock::now();
        const CURLcode rc = curl_easy_perform(m_curl);
        if (rc == CURLE_OK)
            curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &r.status);
        else
            r.transport = curl_easy_strerror(rc);
        r.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        long opened = 0;
        curl_easy_getinfo(m_curl, CURLINFO_NUM_CONNECTS, &opened);
        m_connects += opened;
        r.j = nlohmann::json::parse(r.body, nullptr, false);
        return r;
    }

    long connects() const { return m_connects; }   // connections opened so far

private:
    static std::size_t collect(char* data, std::size_t size, std::size_t n, void* out)
    {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
    }
    CURL* m_curl;
    long m_timeoutMs;
    long m_connects = 0;
};

}  // namespace alpacaclient
