// The pure parts of reaching a Redis Cluster: hash slots, the slot map and the seed addresses.

#include "options.h"
#include "cluster/redis_address.h"
#include "cluster/redis_slot.h"
#include "cluster/slot_map.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::relay {
namespace {

TEST(RedisSlot, MatchesRedisOwnKeySlots) {
    EXPECT_EQ(crc16_xmodem("123456789"), 0x31C3);  // the check value of CRC16-XMODEM
    EXPECT_EQ(crc16_xmodem(""), 0);
    // What "CLUSTER KEYSLOT" of redis-server 7.0 answers for each.
    const std::vector<std::pair<std::string_view, std::uint16_t>> slots = {
        {"123456789", 12739},
        {"foo", 12182},
        {"bar", 5061},
        {"hello", 866},
        {"cell:30:5", 4501},
        {"{user1000}.following", 3443},  // hashed on what the braces hold
        {"{user1000}.followers", 3443},
        {"foo{}{bar}", 8363},             // empty braces: the whole key
        {"foo{{bar}}zap", 4015},          // "{bar": from the first "{" to the first "}"
        {"foo{bar}{zap}", 5061},          // the first braces only
        {"{}", 15257},
        {"a{b", 13340},                   // no closing brace: the whole key
    };
    for (const auto& [key, slot] : slots) EXPECT_EQ(redis_key_slot(key), slot) << key;
}

TEST(SlotMap, GivesEachSlotItsMasterAndForgetsMastersLeftWithout) {
    const RedisAddress a{"10.0.0.1", 7000}, b{"10.0.0.2", 7000}, c{"10.0.0.3", 7000};
    SlotMap m;
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(m.shard_of(0), nullptr);
    m.assign(0, 5460, a);
    m.assign(5461, 10922, b);
    m.assign(10923, 16383, c);
    ASSERT_EQ(m.shards().size(), 3u);
    EXPECT_EQ(*m.shard_of(0), a);
    EXPECT_EQ(*m.shard_of(5461), b);
    EXPECT_EQ(*m.shard_of(16383), c);
    EXPECT_EQ(*m.shard_of_key("foo"), c);  // slot 12182
    EXPECT_EQ(m.shard_of(16384), nullptr);
    // A failover: b's slots go to its replica, and b leaves the map.
    const RedisAddress b2{"10.0.0.2", 7001};
    m.assign(5461, 10922, b2);
    EXPECT_EQ(m.shards(), (std::vector<RedisAddress>{a, c, b2}));
    EXPECT_EQ(*m.shard_of(5461), b2);
    EXPECT_EQ(*m.shard_of(0), a);
    EXPECT_EQ(*m.shard_of(16383), c);
    // A MOVED slot.
    m.assign(100, 100, c);
    EXPECT_EQ(*m.shard_of(100), c);
    EXPECT_EQ(*m.shard_of(101), a);
    // A server without cluster support holds every slot.
    const SlotMap one = SlotMap::single(a);
    EXPECT_EQ(*one.shard_of(0), a);
    EXPECT_EQ(*one.shard_of(16383), a);
    EXPECT_EQ(one.shards().size(), 1u);
}

TEST(RedisAddress, TakesOneOrSeveralSeeds) {
    auto one = parse_redis_addresses("127.0.0.1:6379");
    ASSERT_TRUE(one.ok()) << one.error();
    EXPECT_EQ(*one, (std::vector<RedisAddress>{{"127.0.0.1", 6379}}));
    auto several = parse_redis_addresses("redis-a:7000, redis-b:7001,[::1]:7002");
    ASSERT_TRUE(several.ok()) << several.error();
    EXPECT_EQ(*several, (std::vector<RedisAddress>{{"redis-a", 7000}, {"redis-b", 7001}, {"::1", 7002}}));
    EXPECT_EQ((*several)[2].text(), "[::1]:7002");
    for (const std::string_view bad : {"", "host", "host:", ":6379", "host:0", "host:70000", "a:1,", "a:1,,b:2", "[]:1"}) {
        EXPECT_FALSE(parse_redis_addresses(bad).ok()) << bad;
    }
}

// A Redis login comes from the configuration file only: a command line is visible to everyone.
TEST(Options, RedisLoginOnlyFromTheConfigurationFile) {
    const auto file = std::filesystem::temp_directory_path() / "corvane-relay-redis-login-test.conf";
    std::ofstream(file) << "keys = k\ndata = d\nredis = 127.0.0.1:7000,127.0.0.1:7001\nredis-user = relay\n"
                           "redis-password = s3cret pass\n";
    const std::string path = file.string();
    const std::vector<std::string_view> from_file = {"--config", path};
    auto o = parse_command_line(from_file);
    ASSERT_TRUE(o.ok()) << o.error();
    EXPECT_EQ(o->redis, "127.0.0.1:7000,127.0.0.1:7001");
    EXPECT_EQ(o->redis_user, "relay");
    EXPECT_EQ(o->redis_password, "s3cret pass");
    for (const std::string_view flag : {"--redis-password", "--redis-user"}) {
        const std::vector<std::string_view> command = {"--config", path, flag, "other"};
        auto refused = parse_command_line(command);
        ASSERT_FALSE(refused.ok()) << flag;
        EXPECT_EQ(refused.error(), std::string(flag) + " can only be set in a configuration file (--config)");
        EXPECT_EQ(refused.error().find("other"), std::string::npos);
    }
    std::filesystem::remove(file);
}

}  // namespace
}  // namespace corvane::relay
