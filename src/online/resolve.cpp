/*
 * Turns a host name and port into socket addresses while leaving the caller able to give up.
 * resolve_all fills a shared Lookup, run_lookup makes the blocking call and stores its results
 * under the mutex, and outcome turns those into addresses or an error text. The wake pair carries
 * the signal from helper to waiter; without a pair or a thread, the same two steps run in the
 * caller.
 */
#include "online/resolve.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/thread_name.h"

namespace corvane::online {
namespace {

// One look-up, shared by the helper thread and the waiter; the last one to let go closes it.
struct Lookup {
    std::string host;
    std::string port;
    std::mutex mutex;
    bool done = false;  // guarded by mutex, as are the results
    int rc = 0;
    int err = 0;
    std::size_t limit = 1;
    std::vector<ResolvedAddress> found;
    WakePair ready;  // readable once done

    ~Lookup() { close_wake_pair(ready); }
};

void run_lookup(Lookup& l) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(l.host.c_str(), l.port.c_str(), &hints, &list);
    // Saved at once, before a later call can overwrite errno; outcome uses it only for EAI_SYSTEM.
    const int err = errno;
    std::lock_guard lock(l.mutex);
    l.rc = rc;
    l.err = err;
    // A failed look-up starts at null and stores nothing. With five addresses and a limit of 2,
    // the first two are kept.
    for (const addrinfo* a = rc == 0 ? list : nullptr; a != nullptr && l.found.size() < l.limit; a = a->ai_next) {
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        ResolvedAddress& to = l.found.emplace_back();
        std::memcpy(&to.address, a->ai_addr, a->ai_addrlen);
        to.length = static_cast<socklen_t>(a->ai_addrlen);
        to.family = a->ai_family;
    }
    if (list != nullptr) ::freeaddrinfo(list);
    l.done = true;
    // Signalled only after the results are stored; the waiter then takes the mutex, so it reads
    // them complete.
    wake(l.ready);
}

Result<std::vector<ResolvedAddress>> outcome(const Lookup& l, const std::string& unresolved_text) {
    if (l.rc == EAI_NONAME
#if defined(EAI_NODATA) && EAI_NODATA != EAI_NONAME
        || l.rc == EAI_NODATA
#endif
    ) {
        return fail(unresolved_text);
    }
    if (l.rc != 0) {
#if defined(EAI_SYSTEM)
        if (l.rc == EAI_SYSTEM) return fail(std::system_category().message(l.err));
#endif
        return fail(std::string(gai_strerror(l.rc)));
    }
    if (l.found.empty()) return fail(unresolved_text);
    return l.found;
}

}  // namespace

Result<std::vector<ResolvedAddress>> resolve_all(const std::string& host, std::uint16_t port,
                                                 const std::string& unresolved_text, const StopSignal& stop,
                                                 Deadline deadline, std::size_t limit) {
    auto lookup = std::make_shared<Lookup>();
    lookup->host = host;
    lookup->port = std::to_string(port);
    // A limit of 0 becomes 1; otherwise the loop would keep nothing and a good name would be
    // reported as unresolved.
    lookup->limit = std::max<std::size_t>(limit, 1);
    start_sockets();
    bool helper = open_wake_pair(lookup->ready);
    if (helper) {
        try {
            // The lambda holds its own share of the Lookup, which therefore stays alive when the
            // caller has already returned on a stop or time-out.
            std::thread([lookup] {
                set_thread_name("xp-corvane-dns");
                run_lookup(*lookup);
            }).detach();
        } catch (const std::system_error&) {
            helper = false;
        }
    }
    if (!helper) {
        // No wake pair or no thread to spare: look up here, which only this thread waits for.
        run_lookup(*lookup);
        return outcome(*lookup, unresolved_text);
    }
    switch (wait_for(stop, lookup->ready.read_fd, POLLIN, deadline)) {
        case WaitResult::stopped: return fail("stopped");
        case WaitResult::timed_out: return fail("name look-up timed out");
        case WaitResult::ready: break;
    }
    std::lock_guard lock(lookup->mutex);
    return outcome(*lookup, unresolved_text);
}

}  // namespace corvane::online
