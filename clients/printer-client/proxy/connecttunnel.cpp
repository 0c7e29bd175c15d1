// HTTP CONNECT tunnel: one request to the proxy, one answer read through a throw-away buffer.
#include "proxy/proxyerror.hpp"
#include "proxy/connecttunnel.hpp"

#include "base/base64.hpp"
#include "http/response.hpp"
#include "http/useragent.hpp"
#include "net/bufferedreader.hpp"

namespace pc {

Status connectHandshake(Transport& t, const URL& proxy, const HostPort& target) {
    // CONNECT push.test:80 HTTP/1.1\r\n
    // Host: push.test:80\r\n
    // User-Agent: <ua>\r\n
    // [Proxy-Authorization: Basic base64(user:pass)\r\n]
    // \r\n
    // The Host field never carries an IPv6 zone; the request line keeps the address as given.
    HostPort hostField{target.host.substr(0, target.host.find('%')), target.port};
    std::string request = "CONNECT " + target.text() + " HTTP/1.1\r\n";
    request += "Host: " + hostField.text() + "\r\n";
    request += "User-Agent: ";
    request += userAgent();
    request += "\r\n";
    // A password, even an empty one, is what asks for credentials; a bare user name does not.
    if (proxy.hasPassword) {
        request += "Proxy-Authorization: Basic " + base64(proxy.username + ":" + proxy.password) + "\r\n";
    }
    request += "\r\n";
    if (auto written = t.write(request); !written) return written;

    // Whatever the proxy sends after its header block is dropped with this buffer.
    BufferedReader reader;
    auto answer = readResponse(reader, t);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (answer->status == 200) return {};
    if (!answer->reason.empty()) return fail(answer->reason);
    return fail(proxyError("CONNECT refused with status " + std::to_string(answer->status)));
}

}  // namespace pc
