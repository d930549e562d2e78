// Data files the routing tests write for themselves: MaxMind DB country databases (made with
// the MaxMind DB writer for Perl) and domestic-site lists.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "support/scratch_files.h"

namespace brimlet::testing {

// A country database with 1.2.3.0/24 -> CN, 5.6.7.0/24 -> US, 9.9.9.0/24 -> a record without
// a country, and, in the IPv6 flavour, 2001:db8:cc::/48 -> CN.
inline std::filesystem::path country_mmdb(int ip_version) {
  auto path = scratch_dir() / ("geo-v" + std::to_string(ip_version) + ".mmdb");
  if (std::filesystem::exists(path)) return path;
  auto script = scratch_dir() / "make_mmdb.pl";
  write_file(script, R"(
use strict; use warnings;
use MaxMind::DB::Writer::Tree;
my ($version, $out) = @ARGV;
my $tree = MaxMind::DB::Writer::Tree->new(
  ip_version => $version, record_size => 24, database_type => 'Test-Country',
  languages => ['en'], description => { en => 'routing test' }, remove_reserved_networks => 0,
  map_key_type_callback => sub {
    { country => 'map', iso_code => 'utf8_string', city => 'utf8_string' }->{ $_[0] } },
);
my $prefix = $version == 6 ? '::' : '';
$tree->insert_network($prefix . '1.2.3.0/' . ($version == 6 ? 120 : 24), { country => { iso_code => 'CN' } });
$tree->insert_network($prefix . '5.6.7.0/' . ($version == 6 ? 120 : 24), { country => { iso_code => 'US' } });
$tree->insert_network($prefix . '9.9.9.0/' . ($version == 6 ? 120 : 24), { city => 'nowhere' });
$tree->insert_network('2001:db8:cc::/48', { country => { iso_code => 'CN' } }) if $version == 6;
open my $fh, '>:raw', $out or die "open $out: $!";
$tree->write_tree($fh);
close $fh;
)");
  std::string cmd = "perl '" + script.string() + "' " + std::to_string(ip_version) + " '" +
                    path.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return path;
}

inline std::span<const std::uint8_t> as_bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A domestic-site list file holding the records of `keys` in the given order.
inline std::string smart_records(const std::vector<std::string>& keys) {
  std::string out;
  for (const std::string& key : keys) {
    std::string rec(16, '\0');
    std::string tail = key.size() > 16 ? key.substr(key.size() - 16) : key;
    std::memcpy(rec.data(), tail.data(), tail.size());
    out += rec;
  }
  return out;
}

}  // namespace brimlet::testing
