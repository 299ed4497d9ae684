#include "http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>

#include <cstring>
#include <memory>

namespace qiralpaca {

namespace {

// One request on its way in.
struct Pending {
    Request request;
    MHD_PostProcessor* form = nullptr;
    std::size_t bodyBytes = 0;
    bool tooLarge = false;
    bool started = false;
};

MHD_Result collect(void* cls, MHD_ValueKind, const char* key, const char* value)
{
    static_cast<Values*>(cls)->emplace_back(key ? key : "", value ? value : "");
    return MHD_YES;
}

// Called for each piece of each url-encoded field of a PUT's body.
MHD_Result formField(void* cls, MHD_ValueKind, const char* key, const char*, const char*,
                     const char*, const char* data, uint64_t offset, size_t size)
{
    Values& form = static_cast<Pending*>(cls)->request.form;
    if (offset == 0 || form.empty() || form.back().first != key)
        form.emplace_back(key ? key : "", std::string());
    if (data && size)
        form.back().second.append(data, size);
    return MHD_YES;
}

MHD_Result send(MHD_Connection* connection, const Response& r)
{
    MHD_Response* response = MHD_create_response_from_buffer(
        r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, r.contentType.c_str());
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    const MHD_Result ok = MHD_queue_response(connection, static_cast<unsigned>(r.status), response);
    MHD_destroy_response(response);
    return ok;
}

MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                     const char*, const char* upload, size_t* uploadSize, void** context)
{
    HttpServer& server = *static_cast<HttpServer*>(cls);
    Pending* p = static_cast<Pending*>(*context);
    if (!p) {
        p = new Pending;
        *context = p;
        p->request.method = method ? method : "";
        p->request.path = url ? url : "";
        MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, collect, &p->request.query);
        if (p->request.method == "PUT" || p->request.method == "POST") {
            const char* type =
                MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
            if (type && std::strncmp(type, MHD_HTTP_POST_ENCODING_FORM_URLENCODED,
                                     std::strlen(MHD_HTTP_POST_ENCODING_FORM_URLENCODED)) == 0)
                p->form = MHD_create_post_processor(connection, 1024, formField, p);
        }
        return MHD_YES;
    }
    if (*uploadSize) {
        p->bodyBytes += *uploadSize;
        if (p->bodyBytes > server.limits().bodyBytes)
            p->tooLarge = true;
        else if (p->form && MHD_post_process(p->form, upload, *uploadSize) != MHD_YES)
            p->tooLarge = true;   // a body the parser gives up on
        *uploadSize = 0;
        return MHD_YES;
    }
    if (p->tooLarge)
        return send(connection, Response{413, "text/plain; charset=utf-8",
                                         "the request body is too large or malformed\n"});
    return send(connection, server.handler().handle(p->request));
}

void onCompleted(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode)
{
    Pending* p = static_cast<Pending*>(*context);
    if (!p)
        return;
    if (p->form)
        MHD_destroy_post_processor(p->form);
    delete p;
    *context = nullptr;
}

}  // namespace

bool HttpServer::start(const sockaddr_in& address, std::string& error)
{
    sockaddr_in where = address;
    m_daemon = MHD_start_daemon(
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL |
            MHD_USE_ERROR_LOG,
        ntohs(where.sin_port), nullptr, nullptr, onRequest, this,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&where),
        MHD_OPTION_CONNECTION_LIMIT, m_limits.connections,
        MHD_OPTION_CONNECTION_TIMEOUT, m_limits.idleSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, m_limits.connectionMemory,
        MHD_OPTION_NOTIFY_COMPLETED, onCompleted, nullptr,
        MHD_OPTION_END);
    if (!m_daemon) {
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &where.sin_addr, text, sizeof text);
        error = std::string("cannot listen on ") + text + ":" +
                std::to_string(ntohs(where.sin_port)) + " (in use, or not an address of this computer)";
        return false;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_BIND_PORT);
    m_port = info ? info->port : ntohs(where.sin_port);
    return true;
}

void HttpServer::stop()
{
    if (m_daemon)
        MHD_stop_daemon(m_daemon);
    m_daemon = nullptr;
}

}  // namespace qiralpaca
