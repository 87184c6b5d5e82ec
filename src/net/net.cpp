#include "net/net.h"

#include "base/held_ports.h"
#include "base/socket_io.h"

namespace corvane {
namespace {

std::string last_error() { return socket_error_text(socket_error()); }

}  // namespace

Result<std::unique_ptr<Net>> Net::open(std::uint16_t port) {
    if (port_held(Transport::udp, port)) return fail("still closing the previous link on this port", ErrorKind::not_yet);
    const int fd = open_socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return fail(last_error());
    // No SO_REUSEADDR: a second copy on the same port must fail, not share the datagrams.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::string error = last_error();
        close_socket(fd);
        return fail(std::move(error));
    }
    // The receiver reads without blocking and waits in poll, where its stop signal reaches it.
    const int receive_fd = duplicate_socket(fd);
    if (receive_fd < 0 || !make_nonblocking(receive_fd)) {
        std::string error = last_error();
        if (receive_fd >= 0) close_socket(receive_fd);
        close_socket(fd);
        return fail(std::move(error));
    }
    std::unique_ptr<Net> net(new Net(fd, port));
    hold_port(Transport::udp, port);
    auto thread =
        BackgroundThread::start("xp-corvane-net", [receive_fd, port, inbox = net->inbox_](const StopSignal& stop) {
            receive_loop(receive_fd, *inbox, stop);
            release_port(Transport::udp, port);
        });
    if (!thread) {
        close_socket(receive_fd);
        release_port(Transport::udp, port);
        return fail(thread.error());  // the send socket closes with `net`
    }
    net->thread_ = std::move(thread.value());
    return net;
}

Net::~Net() {
    thread_.stop();
    close_socket(socket_);
}

void Net::send(std::span<const std::uint8_t> bytes, const SocketAddress& to) const {
    send_to(socket_, bytes.data(), bytes.size(), to.get(), static_cast<int>(to.length));
}

std::vector<Received> Net::take_inbox() {
    std::vector<Received> items;
    std::lock_guard lock(inbox_->mutex);
    items.swap(inbox_->items);
    return items;
}

void Net::receive_loop(int socket, Inbox& inbox, const StopSignal& stop) {
    std::uint8_t buffer[datagram_buffer];
    while (wait_for(stop, socket, POLLIN, Deadline::never()) == WaitResult::ready) {
        // Everything waiting, then back to the wait.
        while (!stop.raised()) {
            sockaddr_storage from{};
            int from_length = sizeof from;
            const IoCount n = receive_from(socket, buffer, sizeof buffer, reinterpret_cast<sockaddr*>(&from), &from_length);
            if (n < 0) {
                if (interrupted()) continue;
                // Would block, or an error such as a refused earlier send: nothing to take now.
                break;
            }
            auto packet = Packet::decode(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
            if (!packet) continue;
            std::lock_guard lock(inbox.mutex);
            if (inbox.items.size() < inbox_limit) {
                inbox.items.emplace_back(
                    SocketAddress::from(reinterpret_cast<sockaddr*>(&from), static_cast<socklen_t>(from_length)),
                                         std::move(*packet));
            }
        }
    }
    close_socket(socket);
}

}  // namespace corvane
