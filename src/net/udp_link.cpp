/*
 * Binds an IPv4 UDP socket, decodes what arrives on a thread of its own and hands the packets over
 * through a locked inbox. The socket has two descriptors: sends use one, the thread reads from the
 * other and closes it when its loop ends. The thread holds shared pointers to the inbox and the
 * stop flag, and a receive time-out brings it back to that flag.
 */
#include "net/udp_link.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "xplm/thread_name.h"

namespace corvane {
namespace {

std::string last_error() { return std::strerror(errno); }

}  // namespace

Result<std::unique_ptr<Net>> Net::open(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return fail(last_error());
    // No SO_REUSEADDR: a second copy on the same port must fail, not share the datagrams.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    timeval timeout{};
    // A blocked recvfrom returns after 200 ms, which bounds how long a quiet link takes to see the
    // stop flag.
    timeout.tv_usec = 200 * 1000;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        // Taken before close, which may overwrite errno.
        std::string error = last_error();
        ::close(fd);
        return fail(std::move(error));
    }
    // Both descriptors name the same socket, so the port stays bound until both are closed.
    const int receive_fd = ::dup(fd);
    if (receive_fd < 0) {
        std::string error = last_error();
        ::close(fd);
        return fail(std::move(error));
    }
    return std::unique_ptr<Net>(new Net(fd, receive_fd, port));
}

Net::Net(int socket, int receive_socket, std::uint16_t port) : socket_(socket), port_(port) {
    thread_ = std::thread(receive_loop, receive_socket, inbox_, stop_);
}

Net::~Net() {
    // Set before the join, which otherwise would not end.
    stop_->store(true);
    if (thread_.joinable()) thread_.join();
    ::close(socket_);
}

void Net::send(std::span<const std::uint8_t> bytes, const SocketAddress& to) const {
    ::sendto(socket_, bytes.data(), bytes.size(), 0, to.get(), to.length);
}

std::vector<Received> Net::take_inbox() {
    std::vector<Received> items;
    std::lock_guard lock(inbox_->mutex);
    // Swapping keeps the lock short, however many packets wait, and leaves the inbox empty.
    items.swap(inbox_->items);
    return items;
}

void Net::receive_loop(int socket, std::shared_ptr<Inbox> inbox, std::shared_ptr<std::atomic<bool>> stop) {
    set_thread_name("xp-corvane-net");
    std::uint8_t buffer[datagram_buffer];
    while (!stop->load()) {
        sockaddr_storage from{};
        socklen_t from_length = sizeof from;
        const ssize_t n = ::recvfrom(socket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n < 0) {
            // A time-out has waited already, but other errors can return at once; the pause keeps
            // them from spinning the thread.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        auto packet = Packet::decode(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
        if (!packet) continue;
        std::lock_guard lock(inbox->mutex);
        // When the inbox is full the new packet is dropped and the older ones stay.
        if (inbox->items.size() < inbox_limit) {
            inbox->items.emplace_back(SocketAddress::from(reinterpret_cast<sockaddr*>(&from), from_length),
                                      std::move(*packet));
        }
    }
    ::close(socket);
}

}  // namespace corvane
