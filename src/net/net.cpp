#include "net/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/held_ports.h"

namespace corvane {
namespace {

std::string last_error() { return std::strerror(errno); }

}  // namespace

Result<std::unique_ptr<Net>> Net::open(std::uint16_t port) {
    if (port_held(Transport::udp, port)) return fail("still closing the previous link on this port", ErrorKind::not_yet);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return fail(last_error());
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // No SO_REUSEADDR: a second copy on the same port must fail, not share the datagrams.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::string error = last_error();
        ::close(fd);
        return fail(std::move(error));
    }
    // The receiver reads without blocking and waits in poll, where its stop signal reaches it.
    const int receive_fd = ::dup(fd);
    if (receive_fd < 0 || ::fcntl(receive_fd, F_SETFL, ::fcntl(receive_fd, F_GETFL, 0) | O_NONBLOCK) != 0) {
        std::string error = last_error();
        if (receive_fd >= 0) ::close(receive_fd);
        ::close(fd);
        return fail(std::move(error));
    }
    ::fcntl(receive_fd, F_SETFD, FD_CLOEXEC);
    std::unique_ptr<Net> net(new Net(fd, port));
    hold_port(Transport::udp, port);
    auto thread =
        BackgroundThread::start("xp-corvane-net", [receive_fd, port, inbox = net->inbox_](const StopSignal& stop) {
            receive_loop(receive_fd, *inbox, stop);
            release_port(Transport::udp, port);
        });
    if (!thread) {
        ::close(receive_fd);
        release_port(Transport::udp, port);
        return fail(thread.error());  // the send socket closes with `net`
    }
    net->thread_ = std::move(thread.value());
    return net;
}

Net::~Net() {
    thread_.stop();
    ::close(socket_);
}

void Net::send(std::span<const std::uint8_t> bytes, const SocketAddress& to) const {
    ::sendto(socket_, bytes.data(), bytes.size(), 0, to.get(), to.length);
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
            socklen_t from_length = sizeof from;
            const ssize_t n =
                ::recvfrom(socket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
            if (n < 0) {
                if (errno == EINTR) continue;
                // Would block, or an error such as a refused earlier send: nothing to take now.
                break;
            }
            // Stamped as it is taken off the socket: the frame that takes it in comes up to a
            // frame later, and the clock offset learnt from the stamps leaves that wait out.
            const auto at = std::chrono::steady_clock::now();
            auto packet = Packet::decode(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
            if (!packet) continue;
            std::lock_guard lock(inbox.mutex);
            if (inbox.items.size() < inbox_limit) {
                inbox.items.push_back(Received{SocketAddress::from(reinterpret_cast<sockaddr*>(&from), from_length),
                                               std::move(*packet), at});
            }
        }
    }
    ::close(socket);
}

}  // namespace corvane
