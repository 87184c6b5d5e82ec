/*
 * Runs Redis commands for other threads and hands the answers to a callback. run() queues a job
 * under mutex_, and the key thread swaps out the whole queue, groups the jobs by master, sends
 * them, follows redirections once and then calls each job's done. The lock is held only for the
 * swap, so neither network waits nor callbacks block run(). The answers stay index for index with
 * the jobs, and each job's answers with its commands, whether they succeed or fail.
 */
#include <mutex>
#include <optional>
#include <utility>

#include "base/text.h"
#include "base/thread_name.h"
#include "cluster/cell_bridge.h"
#include "cluster/cell_bridge_connections.h"

namespace corvane::relay {

using namespace redis_link;

namespace {

// An answer as run()'s callers take it.
RedisValue value_of(const redisReply* r) {
    RedisValue v;
    switch (r->type) {
    case REDIS_REPLY_STATUS: v.kind = RedisValue::Kind::status; v.text = text_of(r); break;
    case REDIS_REPLY_ERROR: v.kind = RedisValue::Kind::failed; v.text = printable_text(text_of(r)); break;
    case REDIS_REPLY_INTEGER: v.kind = RedisValue::Kind::integer; v.integer = r->integer; break;
    case REDIS_REPLY_STRING: v.kind = RedisValue::Kind::text; v.text = text_of(r); break;
    case REDIS_REPLY_NIL: v.kind = RedisValue::Kind::nil; break;
    case REDIS_REPLY_ARRAY:
        v.kind = RedisValue::Kind::list;
        for (std::size_t i = 0; i < r->elements; ++i) {
            const redisReply* e = r->element[i];
            // An element that is not a string still takes its place in the list, so positions
            // match the reply: "a", nil, "b" becomes "a", nullopt, "b".
            v.list.push_back(e->type == REDIS_REPLY_STRING ? std::optional<std::string>(text_of(e)) : std::nullopt);
        }
        break;
    default: v.text = "unexpected answer"; break;
    }
    return v;
}

// As many answers as the commands, each failed for `why`.
std::vector<RedisValue> all_failed(std::size_t commands, const std::string& why) {
    std::vector<RedisValue> out(commands);
    for (RedisValue& v : out) v.text = why;
    return out;
}

}  // namespace

void CellBridge::run(const std::string& key, std::vector<RedisCommand> commands, OnAnswers done) {
    {
        const std::lock_guard lock(mutex_);
        // Only waiting jobs count towards max_jobs, since those being sent have already been
        // swapped out of jobs_.
        if (jobs_.size() < max_jobs) {
            jobs_.push_back({key, std::move(commands), std::move(done)});
            jobs_wake_.notify_one();
            return;
        }
    }
    // A refused job is answered on the caller's own thread before run() returns, with mutex_
    // already released, so done may call run() again. commands and done are still intact here
    // because they are moved from only when the job is accepted.
    if (!done) return;
    auto failed = all_failed(commands.size(), "too many Redis commands waiting");
    done(failed);
}

// The key thread's part: the jobs queued meanwhile go out in one round trip to each master that
// holds their keys; a job redirected is sent once more where it was told.
struct CellBridge::Keys : Masters {
    explicit Keys(CellBridge& b) : Masters(b, b.keying_) {}

    struct Resend {
        std::size_t job;  // index in the turn's jobs
        Redirection to;
    };

    void run() {
        std::vector<Job> jobs;
        std::vector<std::vector<RedisValue>> answers;
        for (;;) {
            {
                std::unique_lock lock(bridge.mutex_);
                bridge.jobs_wake_.wait(lock, [this] { return bridge.stopping_ || !bridge.jobs_.empty(); });
                if (bridge.stopping_) return;
                // jobs was cleared at the end of the last turn, so jobs_ is left empty.
                jobs.swap(bridge.jobs_);
            }
            if (bridge.map_stale_) bridge.refresh_map();
            // The whole turn works from this one snapshot; a MOVED met on the way changes the
            // bridge's map, not this one.
            const auto map = bridge.slot_map();
            answers.assign(jobs.size(), {});
            std::vector<std::size_t> orphans;
            // With keys held by A, B and A, jobs 0, 1 and 2 become A: [0, 2] and B: [1]. Indexes
            // stay ascending, so jobs for one key go out in the order they were queued.
            const auto by_shard = by_master(*map, jobs, [](const Job& j) -> const std::string& { return j.key; }, orphans);
            for (const std::size_t i : orphans) answers[i] = all_failed(jobs[i].commands.size(), "no master holds the slot");
            std::vector<Resend> resends;
            for (const auto& [shard, which] : by_shard) send(shard, jobs, which, false, answers, &resends);
            // No resend list is passed, so a second redirection is not followed and its error text
            // becomes the job's answer.
            for (const Resend& r : resends) send(r.to.server, jobs, {r.job}, r.to.ask, answers, nullptr);
            // This comes after the resends, which may have opened connections to servers the
            // snapshot does not list; those are closed here.
            keep_only(*map);
            for (std::size_t i = 0; i < jobs.size(); ++i) {
                if (jobs[i].done) jobs[i].done(answers[i]);
            }
            jobs.clear();
        }
    }

    // Sends jobs[which] to the server in one round trip (each command after ASKING when
    // `asking`), their answers to `answers`; a job redirected goes to `resends` when it is given.
    void send(const RedisAddress& server, const std::vector<Job>& jobs, const std::vector<std::size_t>& which, bool asking,
              std::vector<std::vector<RedisValue>>& answers, std::vector<Resend>* resends) {
        redisContext* c = connection(server);
        if (c == nullptr) {
            for (const std::size_t i : which) answers[i] = all_failed(jobs[i].commands.size(), "Redis at " + server.text() + " is away");
            return;
        }
        // Everything is queued before the first reply is read, which is what makes it one round
        // trip. ASKING covers only the next command, so it is repeated before each.
        for (const std::size_t i : which) {
            for (const RedisCommand& command : jobs[i].commands) {
                if (asking) append(c, {"ASKING"});
                append_words(c, command);
            }
        }
        for (std::size_t k = 0; k < which.size(); ++k) {
            const Job& job = jobs[which[k]];
            std::vector<RedisValue> got;
            std::optional<Redirection> to;
            // When asking, 3 commands bring 6 replies: 0, 2 and 4 answer ASKING, while 1, 3 and 5
            // are kept.
            for (std::size_t n = 0; n < job.commands.size() * (asking ? 2 : 1); ++n) {
                void* raw = nullptr;
                if (redisGetReply(c, &raw) != REDIS_OK) {
                    const std::string why = error_of(c);
                    lost(server, why);
                    // Job k fails as a whole, even if some of its replies had arrived, and so do
                    // the jobs after it. If the loss comes at k = 1 of jobs [0, 2, 5], job 0 keeps
                    // its answers while 2 and 5 fail. A failed job's commands may still have run
                    // on the server.
                    for (std::size_t rest = k; rest < which.size(); ++rest) {
                        answers[which[rest]] = all_failed(jobs[which[rest]].commands.size(), why);
                    }
                    return;
                }
                const Reply r(static_cast<redisReply*>(raw));
                if (asking && n % 2 == 0) continue;  // ASKING's own answer
                if (r->type == REDIS_REPLY_ERROR) {
                    if (auto redirection = redirected(r.get())) to = redirection;
                }
                got.push_back(value_of(r.get()));
            }
            if (to && resends != nullptr) {
                // The whole job goes out again, not just the refused command, and the answers
                // gathered in got are discarded.
                resends->push_back({which[k], *to});
            } else {
                answers[which[k]] = std::move(got);
            }
        }
        link.connected(server);
    }
};

void CellBridge::keys_loop() {
    set_thread_name("relay-redis-key");
    Keys(*this).run();
}

}  // namespace corvane::relay
