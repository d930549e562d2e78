// The MaxMind DB reader behind the GEOIP condition.
#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "brimlet/router.h"
#include "vorn/format.h"

namespace brimlet {

// Db is defined here, so only this file touches the libmaxminddb handle. The reader's destructor
// closes it.
struct MmdbReader::Db {
  MMDB_s mmdb{};
};

std::string MmdbOpenError::debug_string() const {
  // Kind kIo renders as IoError(...), and every other kind renders as InvalidDatabaseError(...),
  // with the message in debug form.
  return vorn::format(kind == Kind::kIo ? "IoError({:?})" : "InvalidDatabaseError({:?})",
                      message);
}

MmdbReader::MmdbReader(std::unique_ptr<Db> db) : db_(std::move(db)) {}

MmdbReader::~MmdbReader() { MMDB_close(&db_->mmdb); }

vorn::Result<std::shared_ptr<MmdbReader>, MmdbOpenError> MmdbReader::open(const std::string& path) {
  auto db = std::make_unique<Db>();
  // errno is cleared first so that a value left by an earlier call is not reported as the cause of
  // this open.
  errno = 0;
  int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &db->mmdb);
  if (status == MMDB_SUCCESS) return std::shared_ptr<MmdbReader>(new MmdbReader(std::move(db)));
  // Open and read failures count as I/O errors, using the OS text when errno was set, e.g. "No
  // such file or directory (os error 2)". Every other status means the file is not a usable
  // database.
  if (status == MMDB_FILE_OPEN_ERROR || status == MMDB_IO_ERROR) {
    int code = errno;
    std::string text = code != 0 ? vorn::format("{} (os error {})",
                                                std::system_category().message(code), code)
                                  : std::string(MMDB_strerror(status));
    return vorn::err(MmdbOpenError{MmdbOpenError::Kind::kIo, std::move(text)});
  }
  return vorn::err(
      MmdbOpenError{MmdbOpenError::Kind::kInvalidDatabase, std::string(MMDB_strerror(status))});
}

std::optional<std::string> MmdbReader::country_iso_code(const asio::ip::address& ip) const {
  sockaddr_storage storage{};
  // Any address that isn't IPv4 is built as an IPv6 sockaddr. Ports stay zero because only the
  // address is looked up.
  if (ip.is_v4()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
    sa->sin_family = AF_INET;
    auto bytes = ip.to_v4().to_bytes();
    std::memcpy(&sa->sin_addr, bytes.data(), bytes.size());
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
    sa->sin6_family = AF_INET6;
    auto bytes = ip.to_v6().to_bytes();
    std::memcpy(&sa->sin6_addr, bytes.data(), bytes.size());
  }
  int mmdb_error = MMDB_SUCCESS;
  MMDB_lookup_result_s result = MMDB_lookup_sockaddr(
      &db_->mmdb, reinterpret_cast<const sockaddr*>(&storage), &mmdb_error);
  if (mmdb_error != MMDB_SUCCESS || !result.found_entry) return std::nullopt;
  MMDB_entry_data_s data{};
  int status = MMDB_get_value(&result.entry, &data, "country", "iso_code", nullptr);
  // A missing entry, a missing country/iso_code path or a non-string value all read as no country.
  if (status != MMDB_SUCCESS || !data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING) {
    return std::nullopt;
  }
  // The library's string is not NUL-terminated, so its length comes from data_size.
  return std::string(data.utf8_string, data.data_size);
}

}  // namespace brimlet
