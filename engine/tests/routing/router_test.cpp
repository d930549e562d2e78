/*
 * Tests the routing layer: parsing CIDR text into ranges, the answer each Condition matcher gives
 * for IP and domain sessions, and Router's first-match evaluation over rules built from
 * RoutingRule values. It also covers GeoIP rules backed by country database files, and the
 * domestic-site list: key derivation, the 16-byte record layout, loading and sorting list files,
 * lazy loading shared across threads, and the asset directory a SmartRule reads from. The helpers
 * to_ip and to_domain build a default Session in which only the destination is set. LogCapture
 * records log lines so tests can compare exact warning, error and info texts.
 */
#include "brimlet/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "brimlet/config/asset_location.h"
#include "brimlet/config/domain_rule.h"
#include "routing/fixtures.h"
#include "routing/log_capture.h"

namespace brimlet {
namespace {

using testing::LogCapture;
using vorn::log::Level;

// Turns a literal into an address; the make_address overload without an error_code throws on bad
// text, so only valid literals are passed here.
asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

// Builds a Session whose destination is an IP literal; the port defaults to 443 so most cases can
// leave it out.
Session to_ip(const char* text, std::uint16_t port = 443) {
  Session s;
  s.destination = SocksAddr(ip(text), port);
  return s;
}

Session to_domain(std::string name, std::uint16_t port = 443) {
  Session s;
  s.destination = SocksAddr::domain(std::move(name), port);
  return s;
}

// --- configuration ranges ----------------------------------------------------------------

TEST(IpCidrParse, AcceptsRangesWithinTheFamilyWidthAndMasksHostBits) {
  // Each case pairs the input with its canonical to_string form, or with nullptr when parse must
  // fail.
  struct Case {
    const char* text;
    const char* expect;  // nullptr: rejected
  } cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"10.1.2.3/8", "10.0.0.0/8"},  // host bits cleared
      {"192.168.0.0/+16", "192.168.0.0/16"},
      {"1.2.3.4/32", "1.2.3.4/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"2001:db8::1/32", "2001:db8::/32"},
      {"fe80::1/10", "fe80::/10"},
      {"::/0", "::/0"},
      {"1.2.3.4/33", nullptr},
      {"::1/129", nullptr},
      {"1.2.3.4", nullptr},
      {"1.2.3.4/", nullptr},
      {"1.2.3.4/+", nullptr},
      {"1.2.3.4/-1", nullptr},
      {"1.2.3.4/ 8", nullptr},
      {"1.2.3.4/256", nullptr},
      {"bad", nullptr},
      {"example.com/8", nullptr},
      {"[::1]/8", nullptr},
  };
  for (const auto& c : cases) {
    auto cidr = IpCidr::parse(c.text);
    if (c.expect) {
      // ASSERT rather than EXPECT, because the next line dereferences cidr and must not run on a
      // failed parse.
      ASSERT_TRUE(cidr) << c.text;
      EXPECT_EQ(cidr->to_string(), c.expect) << c.text;
    } else {
      EXPECT_FALSE(cidr) << c.text;
    }
  }
}

TEST(IpCidrParse, ListKeepsValidPiecesInOrderAndWarnsForTheRest) {
  LogCapture log;
  // Pieces are trimmed and empty ones (the lone space, the trailing comma) are skipped without a
  // warning. Each unparsable piece gets one warning, in input order, and the valid ranges keep
  // their input order.
  auto ranges = parse_cidr_list(" 10.0.0.0/8, ,bad,1.2.3.4/33 , 192.168.0.0/+16,");
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0].to_string(), "10.0.0.0/8");
  EXPECT_EQ(ranges[1].to_string(), "192.168.0.0/16");
  EXPECT_EQ(log.texts(Level::kWarn),
            (std::vector<std::string>{"[BrimletConfig] 无法解析 CIDR: bad",
                                      "[BrimletConfig] 无法解析 CIDR: 1.2.3.4/33"}));
  // Empty input gives an empty list and no error.
  EXPECT_TRUE(parse_cidr_list("").empty());
}

// --- address and keyword conditions -------------------------------------------------------

TEST(Conditions, AddressAndKeywordMatchers) {
  // The parse result is dereferenced without a check, so only valid range texts are passed in.
  auto cidr = [](std::initializer_list<const char*> texts) {
    std::vector<IpCidr> ranges;
    for (const char* t : texts) ranges.push_back(*IpCidr::parse(t));
    return std::make_shared<IpCidrMatcher>(ranges);
  };
  std::shared_ptr<Condition> ten = cidr({"10.0.0.0/8"});
  std::shared_ptr<Condition> all_v4 = cidr({"0.0.0.0/0"});
  std::shared_ptr<Condition> mixed = cidr({"2001:db8::/32", "192.168.1.0/24"});
  std::shared_ptr<Condition> exact = std::make_shared<IpExactMatcher>(ip("1.2.3.4"));
  std::shared_ptr<Condition> exact6 = std::make_shared<IpExactMatcher>(ip("2001:db8::1"));
  std::shared_ptr<Condition> keyword = std::make_shared<DomainKeywordMatcher>("example");

  // The cases show that an IPv4 range never matches an IPv6 address, including IPv4-mapped
  // ::ffff:1.2.3.4. The exact matcher ignores the port, and the keyword matcher is a
  // case-sensitive substring test on domain names only.
  struct Case {
    std::shared_ptr<Condition> condition;
    Session session;
    bool expect;
  } cases[] = {
      {ten, to_ip("10.255.1.1"), true},
      {ten, to_ip("11.0.0.1"), false},
      {ten, to_domain("10.0.0.1"), false},
      {all_v4, to_ip("203.0.113.7"), true},
      {all_v4, to_ip("::"), false},
      {all_v4, to_ip("::ffff:1.2.3.4"), false},
      {mixed, to_ip("2001:db8:ffff::1"), true},
      {mixed, to_ip("2001:db9::1"), false},
      {mixed, to_ip("192.168.1.200"), true},
      {mixed, to_ip("192.168.2.1"), false},
      {exact, to_ip("1.2.3.4", 80), true},
      {exact, to_ip("1.2.3.4", 8443), true},
      {exact, to_ip("1.2.3.5"), false},
      {exact, to_ip("::ffff:1.2.3.4"), false},
      {exact, to_domain("1.2.3.4"), false},
      {exact6, to_ip("2001:db8::1"), true},
      {keyword, to_domain("shop.example.org"), true},
      {keyword, to_domain("EXAMPLE.org"), false},
      {keyword, to_domain("exampl.org"), false},
      {keyword, to_ip("1.2.3.4"), false},
  };
  // The index and the destination text go into the failure message, because several cases share
  // the same condition.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].condition->apply(cases[i].session), cases[i].expect)
        << "case " << i << ": " << cases[i].session.destination.to_string();
  }
}

TEST(Conditions, CidrWithPrefixBeyondTheFamilyWidthComparesWholeAddresses) {
  // Building IpCidr directly bypasses the width checks in parse. A prefix of 40 on IPv4 or 200 on
  // IPv6 then acts as a full-width, exact-address match.
  IpCidrMatcher wide({IpCidr{ip("10.1.2.3"), 40}, IpCidr{ip("2001:db8::7"), 200}});
  EXPECT_TRUE(wide.apply(to_ip("10.1.2.3")));
  EXPECT_FALSE(wide.apply(to_ip("10.1.2.4")));
  EXPECT_TRUE(wide.apply(to_ip("2001:db8::7")));
  EXPECT_FALSE(wide.apply(to_ip("2001:db8::8")));
}

// --- router -------------------------------------------------------------------------------

class Fixed final : public Condition {
 public:
  // Condition with a fixed answer that bumps a caller-owned counter on each apply, so a test can
  // see which rules were evaluated; the counter must outlive the condition.
  Fixed(bool answer, int* calls) : answer_(answer), calls_(calls) {}
  bool apply(const Session&) const override {
    ++*calls_;
    return answer_;
  }

 private:
  bool answer_;
  int* calls_;
};

TEST(Router, FirstMatchingRuleWinsAndLaterRulesAreNotEvaluated) {
  int calls[3] = {0, 0, 0};
  std::vector<Router::Rule> rules;
  rules.push_back({"A", std::make_unique<Fixed>(false, &calls[0])});
  rules.push_back({"B", std::make_unique<Fixed>(true, &calls[1])});
  rules.push_back({"C", std::make_unique<Fixed>(true, &calls[2])});
  Router router(std::move(rules), nullptr, false);
  // A is evaluated and fails, B matches and its tag is returned, and C is never called, as the
  // counts show: 1, 1, 0.
  EXPECT_EQ(router.match_rules(to_ip("1.1.1.1")), "B");
  EXPECT_EQ(calls[0], 1);
  EXPECT_EQ(calls[1], 1);
  EXPECT_EQ(calls[2], 0);

  // With no rules there is no fallback tag; the result is nullopt.
  Router empty({}, nullptr, false);
  EXPECT_EQ(empty.match_rules(to_ip("1.1.1.1")), std::nullopt);
}

TEST(Router, BuildsOneConditionPerRuleInOrderAndLogs) {
  LogCapture log;
  std::vector<RoutingRule> rules = {
      {"Direct", DomainKeywordRule{"api.vorn.test"}},
      {"Direct", IpExactRule{ip("203.0.113.10")}},
      {"Direct", IpCidrListRule{{*IpCidr::parse("10.0.0.0/8")}}},
      {"Other", IpCidrListRule{{*IpCidr::parse("0.0.0.0/0")}}},
  };
  // build turns each RoutingRule into one Condition in list order and returns a result that is
  // checked before use; the third argument is reported back by domain_resolve().
  auto router = Router::build(rules, nullptr, true);
  ASSERT_TRUE(router);
  EXPECT_EQ((*router)->rule_count(), 4u);
  EXPECT_TRUE((*router)->domain_resolve());
  // The keyword is a substring of the subdomain, so the first rule matches.
  EXPECT_EQ((*router)->match_rules(to_domain("x.api.vorn.test")), "Direct");
  EXPECT_EQ((*router)->match_rules(to_ip("203.0.113.10")), "Direct");
  EXPECT_EQ((*router)->match_rules(to_ip("10.9.9.9")), "Direct");
  EXPECT_EQ((*router)->match_rules(to_ip("8.8.8.8")), "Other");
  // No rule matches a domain that lacks the keyword, because the range and exact rules ignore
  // domain destinations.
  EXPECT_EQ((*router)->match_rules(to_domain("example.org")), std::nullopt);
  EXPECT_TRUE(log.has(Level::kInfo, "[路由器] 初始化完成: 4 条规则, 域名解析=true"));
}

TEST(Router, RouteCacheReplacesAndCounts) {
  // The route cache is keyed by destination text. Caching the same key again replaces its value,
  // so two distinct keys give a size of 2, and an unknown key looks up as nullopt.
  Router router({}, nullptr, false);
  EXPECT_EQ(router.cached_route("example.com"), std::nullopt);
  router.cache_route("example.com", "Direct");
  router.cache_route("example.com", "hysteria_out");
  router.cache_route("1.2.3.4", "Direct");
  EXPECT_EQ(router.cached_route("example.com"), "hysteria_out");
  EXPECT_EQ(router.route_cache_size(), 2u);
}

// --- GeoIP --------------------------------------------------------------------------------

TEST(GeoIp, MatchesTheCountryOfTheAddressRecord) {
  LogCapture log;
  // The fixtures write one country database holding IPv4 records and one holding IPv6 records.
  auto v4 = testing::country_mmdb(4).string();
  auto v6 = testing::country_mmdb(6).string();
  // Two rules on one file share one reader: the file is opened once.
  std::vector<RoutingRule> rules = {
      {"Direct", GeoIpRule{v4, "cn"}},
      {"US", GeoIpRule{v4, "us"}},
      {"Direct6", GeoIpRule{v6, "CN"}},
  };
  auto router = Router::build(rules, nullptr, false);
  // The error text goes into the failure message if the build fails.
  ASSERT_TRUE(router) << router.error();
  // Three rules but only two load messages: the two rules on the IPv4 file share one reader.
  EXPECT_EQ(log.count_containing("成功加载 MMDB: "), 2u);
  EXPECT_TRUE(log.has(Level::kInfo, "成功加载 MMDB: " + v4));

  struct Case {
    Session session;
    std::optional<std::string> expect;
  } cases[] = {
      {to_ip("1.2.3.77"), "Direct"},
      {to_ip("5.6.7.8"), "US"},
      {to_ip("9.9.9.9"), std::nullopt},        // record without a country
      {to_ip("100.64.0.1"), std::nullopt},     // no record
      {to_ip("2001:db8:cc::1"), "Direct6"},    // IPv6 is no match in the IPv4 file
      {to_ip("2001:db8:dd::1"), std::nullopt},
      {to_domain("1.2.3.77"), std::nullopt},
      {to_domain("example.cn.example"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((*router)->match_rules(c.session), c.expect) << c.session.destination.to_string();
  }

  // Readers opened directly show the lookup rules. The IPv6 file answers IPv4 addresses, while the
  // IPv4 file answers neither IPv6 nor IPv4-mapped addresses.
  auto reader = MmdbReader::open(v6);
  ASSERT_TRUE(reader);
  EXPECT_EQ((*reader)->country_iso_code(ip("1.2.3.4")), "CN");  // IPv4 in an IPv6 file
  auto reader4 = MmdbReader::open(v4);
  ASSERT_TRUE(reader4);
  EXPECT_EQ((*reader4)->country_iso_code(ip("2001:db8:cc::1")), std::nullopt);
  EXPECT_EQ((*reader4)->country_iso_code(ip("::ffff:1.2.3.4")), std::nullopt);
}

TEST(GeoIp, UnloadableFileFailsTheBuild) {
  LogCapture log;
  auto garbage = testing::scratch_dir() / "garbage.mmdb";
  // 4096 'x' bytes do not form a valid database, so the open fails with a database error rather
  // than an I/O error.
  testing::write_file(garbage, std::string(4096, 'x'));
  auto missing = testing::scratch_dir() / "missing.mmdb";

  struct Case {
    std::string path;
    const char* debug_prefix;
  } cases[] = {
      {garbage.string(), "InvalidDatabaseError(\""},
      {missing.string(), "IoError(\"No such file or directory (os error 2)\")"},
  };
  for (const auto& c : cases) {
    // Cleared per case so the counts below see only this build's lines.
    log.clear();
    // The first rule is valid, yet the GeoIP rule alone fails the whole build.
    auto router = Router::build({{"Direct", IpExactRule{ip("1.1.1.1")}},
                                 {"Direct", GeoIpRule{c.path, "cn"}}},
                                nullptr, false);
    ASSERT_FALSE(router);
    EXPECT_EQ(router.error(), "无法加载 MMDB 文件: " + c.path);
    auto warnings = log.texts(Level::kWarn);
    ASSERT_EQ(warnings.size(), 1u);
    // rfind with position 0 is a prefix test: only the start of the warning is fixed, since the
    // rest of the error detail varies.
    EXPECT_EQ(warnings[0].rfind("加载 MMDB 失败 " + c.path + ": " + c.debug_prefix, 0), 0u)
        << warnings[0];
    // No info lines means no load-success or initialisation message was written before the
    // failure.
    EXPECT_TRUE(log.texts(Level::kInfo).empty());
  }
}

// --- domestic sites -----------------------------------------------------------------------

TEST(Smart, KeyOfADomain) {
  struct Case {
    const char* domain;
    const char* key;
  } cases[] = {
      {"a.b.example.com", "example.com"}, {"www.example.com", "example.com"},
      {"example.com", "example.com"},     {"example.co", "example.co"},
      {"a.b.example.co", "a.b.example.co"}, {"www.a.example.xyz", "example.xyz"},
      {"shop.example.cn", "example.cn"},  {"Example.COM.CN", "Example.COM.CN"},
      {"www.example", "example"},         {"localhost", "localhost"},
      {"a.b.", "a.b."},                   {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(smart_key(c.domain), c.key) << c.domain;
}

TEST(Smart, ProbeIsBuiltLikeAFileRecord) {
  // "example.com" (11 bytes) padded with five zero bytes.
  std::uint8_t padded[16] = {'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm'};
  // Equality with from_bytes shows the lookup probe and a file record share one layout, so lookups
  // compare like with like.
  EXPECT_EQ(SmartRecord::of_key("example.com"), SmartRecord::from_bytes(padded));
  // A 20-byte key keeps its last 16 bytes.
  const std::string key = "abcdsixteen-bytes.cn";
  ASSERT_EQ(key.size(), 20u);
  std::uint8_t tail[16];
  std::memcpy(tail, key.data() + 4, 16);
  // Dropping the first four bytes keeps the 16-byte tail of the 20-byte key.
  EXPECT_EQ(SmartRecord::of_key(key), SmartRecord::from_bytes(tail));
  // Little-endian halves: byte 8 is the low byte of `high`.
  std::uint8_t bytes[16] = {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0x80};
  SmartRecord r = SmartRecord::from_bytes(bytes);
  // Bytes 0..7 give low = 1; bytes 8..15 give high, with byte 8 = 2 as the low byte and byte 15 =
  // 0x80 as the top byte, so high = 0x8000000000000002.
  EXPECT_EQ(r.low, 1u);
  EXPECT_EQ(r.high, 0x8000000000000002u);
}

// Files hold whole 16-byte records. An unsorted file is logged once at error level and once at
// info level, then sorted, so lookups still find every record.
TEST(Smart, ListFilesAreCheckedAndSortedOnLoad) {
  LogCapture log;
  auto dir = testing::scratch_dir();
  testing::write_file(dir / "sorted.dat", testing::smart_records({"aexample.com", "bexample.com"}));
  // Descending by (high, low): "zz...com" sorts after "aa...com" at byte 8.
  testing::write_file(dir / "reversed.dat",
                      testing::smart_records({"zzzzzzzzz.com", "aaaaaaaaa.com"}));
  testing::write_file(dir / "empty.dat", "");
  // 17 bytes is one byte past a whole record, so the length check fails.
  testing::write_file(dir / "odd.dat", std::string(17, 'a'));

  auto sorted = SmartList::load(dir / "sorted.dat");
  ASSERT_TRUE(sorted);
  EXPECT_EQ(sorted->size(), 2u);
  EXPECT_TRUE(sorted->contains(SmartRecord::of_key("bexample.com")));
  EXPECT_FALSE(sorted->contains(SmartRecord::of_key("cexample.com")));
  // A file already in order loads without any log line.
  EXPECT_TRUE(log.lines().empty());

  auto reversed = SmartList::load(dir / "reversed.dat");
  ASSERT_TRUE(reversed);
  EXPECT_TRUE(reversed->contains(SmartRecord::of_key("zzzzzzzzz.com")));
  EXPECT_TRUE(reversed->contains(SmartRecord::of_key("aaaaaaaaa.com")));
  EXPECT_EQ(log.texts(Level::kError),
            std::vector<std::string>{"⚠️ binary domains are not sorted!"});
  EXPECT_EQ(log.texts(Level::kInfo), std::vector<std::string>{"🔄 Sorting binary domains..."});

  struct Case {
    std::filesystem::path path;
    std::string error;
  } failures[] = {
      {dir / "empty.dat", "Binary data is empty"},
      {dir / "odd.dat", "Binary data length (17) is not a multiple of 16"},
      {dir / "absent.dat", "Binary file not found: " + (dir / "absent.dat").string()},
  };
  // Each failure returns its message and logs it exactly once at error level with the same text
  // behind a prefix.
  for (const auto& c : failures) {
    log.clear();
    auto list = SmartList::load(c.path);
    ASSERT_FALSE(list) << c.path;
    EXPECT_EQ(list.error(), c.error);
    EXPECT_EQ(log.texts(Level::kError), std::vector<std::string>{"❌ " + c.error});
  }
}

TEST(Smart, MatchesDomesticNames) {
  // from_bytes builds the list from record bytes in memory rather than from a file.
  auto list = SmartList::from_bytes(testing::as_bytes_of(testing::smart_records(
      {"example.com", "a.b.example.co", "Example.COM.CN", "mask.icloud.com", "icloud.com"})));
  ASSERT_TRUE(list);
  // The cases show a .cn ending matches with or without the list, and other names match when their
  // smart_key is listed. One listed name is refused whatever its case, and names in one other zone
  // never match.
  struct Case {
    const char* domain;
    bool expect;
  } cases[] = {
      {"shop.example.cn", true},         // ".cn" without the list
      {"news.example.com.hk", false},    // foreign top-level domain
      {"example.jp", false},
      {"a.b.example.com", true},         // key example.com
      {"www.example.com", true},
      {"example.com", true},
      {"example.org", false},
      {"a.b.example.co", true},          // whole name as key
      {"x.a.b.example.co", false},
      {"Example.COM.CN", true},          // not lower-cased: whole name as key
      {"EXAMPLE.COM", false},
      {"mask.icloud.com", false},        // never direct, even though listed
      {"MASK.iCloud.com", false},
      {"x.icloud.com", true},
      {"node.relay.apple-dns.net", false},
      {"relay.apple-dns.net", false},
  };
  // &*list passes a plain pointer to the loaded list; nullptr stands for no list at all.
  for (const auto& c : cases) EXPECT_EQ(smart_match(c.domain, &*list), c.expect) << c.domain;
  // Without a list only the name rules are left.
  EXPECT_TRUE(smart_match("shop.example.cn", nullptr));
  EXPECT_FALSE(smart_match("example.com", nullptr));
}

// The callback supplies the path and counts its calls. Four threads query through separate
// SmartMatchers built on one LazySmartList at the same time.
TEST(Smart, LazyListLoadsOnceForConcurrentCallersAndKeepsAFailure) {
  auto dir = testing::scratch_dir();
  testing::write_file(dir / "lazy.dat", testing::smart_records({"example.com"}));
  std::atomic<int> loads{0};
  LazySmartList lazy([&] {
    ++loads;
    return dir / "lazy.dat";
  });
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      SmartMatcher matcher(lazy);
      found += matcher.apply(to_domain("www.example.com"));
    });
  }
  // All threads are joined before the counters are read.
  for (auto& t : threads) t.join();
  // One call for four concurrent callers shows the load ran once, and all four lookups saw the
  // loaded list.
  EXPECT_EQ(loads.load(), 1);
  EXPECT_EQ(found.load(), 4);

  LogCapture log;
  std::atomic<int> failed_loads{0};
  LazySmartList missing([&] {
    ++failed_loads;
    return dir / "nothing-here.dat";
  });
  // A failed load is kept rather than retried. The callback runs once and the error is logged
  // once, while the name rule still answers .cn names and IP destinations stay false.
  SmartMatcher matcher(missing);
  EXPECT_FALSE(matcher.apply(to_domain("example.com")));
  EXPECT_TRUE(matcher.apply(to_domain("shop.example.cn")));
  EXPECT_FALSE(matcher.apply(to_ip("1.2.3.4")));
  EXPECT_EQ(failed_loads.load(), 1);
  EXPECT_EQ(log.count_containing("❌ Failed to initialize SMART_MATCHER: Binary file not found: "),
            1u);
}

TEST(Smart, ProcessListReadsTheAssetDirectory) {
  auto dir = testing::scratch_dir() / "assets";
  std::filesystem::create_directories(dir);
  testing::write_file(dir / "site_cn_binary.dat", testing::smart_records({"example.com"}));
  // The asset location is set by the first call only; a later call returns false and leaves it
  // unchanged.
  ASSERT_TRUE(set_asset_location(dir.string()));
  EXPECT_FALSE(set_asset_location("/elsewhere"));
  EXPECT_EQ(asset_location(), dir.string());
  // SmartRule takes no path; it reads site_cn_binary.dat from the asset location.
  auto router = Router::build({{"Direct", SmartRule{}}}, nullptr, false);
  ASSERT_TRUE(router);
  EXPECT_EQ((*router)->match_rules(to_domain("cdn.example.com")), "Direct");
  EXPECT_EQ((*router)->match_rules(to_domain("example.net")), std::nullopt);
}

}  // namespace
}  // namespace brimlet
