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
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::string error = last_error();
        close_socket(fd);
        return fail(std::move(error));
    }
    port = ntohs(address.sin_port);  // the one the system chose for port 0
    // The thread reads and writes without blocking and waits in poll, where its stop signal
    // reaches it.
    if (!make_nonblocking(fd)) {
        std::string error = last_error();
        close_socket(fd);
        return fail(std::move(error));
    }
    std::unique_ptr<Net> net(new Net(port));
    hold_port(Transport::udp, port);
    auto thread = BackgroundThread::start(
        "xp-corvane-net", [fd, port, inbox = net->inbox_, outbox = net->outbox_](const StopSignal& stop) {
            run(fd, *inbox, *outbox, stop);
            release_port(Transport::udp, port);
        });
    if (!thread) {
        close_socket(fd);
        release_port(Transport::udp, port);
        return fail(thread.error());
    }
    net->thread_ = std::move(thread.value());
    return net;
}

Net::~Net() { thread_.stop(); }

void Net::send(std::span<const std::uint8_t> bytes, std::vector<SocketAddress> to) const {
    if (to.empty()) return;
    Outbox& outbox = *outbox_;
    {
        std::lock_guard lock(outbox.mutex);
        if (outbox.datagrams + to.size() > outbox_limit) return;
        outbox.datagrams += to.size();
        outbox.items.push_back({std::vector<std::uint8_t>(bytes.begin(), bytes.end()), std::move(to)});
    }
}

std::vector<Received> Net::take_inbox() {
    std::vector<Received> items;
    std::lock_guard lock(inbox_->mutex);
    items.swap(inbox_->items);
    return items;
}

std::vector<ReceivedProbe> Net::take_probes() {
    std::vector<ReceivedProbe> probes;
    std::lock_guard lock(inbox_->mutex);
    probes.swap(inbox_->probes);
    return probes;
}

std::size_t Net::inbox_size() const {
    std::lock_guard lock(inbox_->mutex);
    return inbox_->items.size();
}

void Net::run(int socket, Inbox& inbox, Outbox& outbox, const StopSignal& stop) {
    for (;;) {
        const WaitResult woke = wait_for(stop, socket, POLLIN, Deadline::in(queue_look_interval));
        if (woke == WaitResult::stopped) {
            send_queued(socket, outbox);  // the goodbye queued just before the stop goes out
            break;
        }
        send_queued(socket, outbox);
        if (woke == WaitResult::ready) receive_waiting(socket, inbox, stop);
    }
    close_socket(socket);
}

void Net::send_queued(int socket, Outbox& outbox) {
    std::vector<Outgoing> items;
    {
        std::lock_guard lock(outbox.mutex);
        items.swap(outbox.items);
        outbox.datagrams = 0;
    }
    for (const Outgoing& item : items) {
        for (const SocketAddress& to : item.to) {
            send_to(socket, item.bytes.data(), item.bytes.size(), to.get(), static_cast<int>(to.length));
        }
    }
}

void Net::receive_waiting(int socket, Inbox& inbox, const StopSignal& stop) {
    std::uint8_t buffer[datagram_buffer];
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
        // Stamped as it is taken off the socket: the frame that takes it in comes up to a
        // frame later, and the clock offset learnt from the stamps leaves that wait out.
        const auto at = std::chrono::steady_clock::now();
        const std::span<const std::uint8_t> datagram(buffer, static_cast<std::size_t>(n));
        const auto sender = [&] {
            return SocketAddress::from(reinterpret_cast<sockaddr*>(&from), static_cast<socklen_t>(from_length));
        };
        auto packet = Packet::decode(datagram);
        if (!packet) {
            if (const auto probe = Probe::decode(datagram)) {
                std::lock_guard lock(inbox.mutex);
                if (inbox.probes.size() < probe_inbox_limit) inbox.probes.push_back(ReceivedProbe{sender(), *probe});
            }
            continue;
        }
        std::lock_guard lock(inbox.mutex);
        if (inbox.items.size() < inbox_limit) {
            inbox.items.push_back(Received{sender(), std::move(*packet), at, datagram.size()});
        }
    }
}

}  // namespace corvane
