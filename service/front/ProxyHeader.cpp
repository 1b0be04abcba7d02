/*
 * Decides from the first bytes of a connection whether they hold a complete PROXY header, and
 * takes the client's address from it. ProxyHeader::parse picks the version by its signature and
 * hands the bytes to parseProxyV1 or parseProxyV2, which rely on that signature having matched. No
 * state is kept between calls: on NeedMore the caller calls again with the same bytes from the
 * start and more after them. A default ProxyHeader means NeedMore, and every refusal goes through
 * proxyBad.
 */
#include "front/ProxyHeader.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace telod {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kProxyV1Max = 107;
// The addresses and TLVs of a version 2 header, at most: the addresses
// take 216 bytes at most (AF_UNIX), the TLVs a balancer adds a few hundred.
constexpr size_t kProxyV2MaxLength = 2048;
const char kProxyV1Signature[] = "PROXY ";
const unsigned char kProxyV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                             0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// Keeps only the pointer, so why must outlive the header; the callers pass string literals.
ProxyHeader proxyBad(const char* why) {
  ProxyHeader header;
  header.status = ProxyHeader::Status::Bad;
  header.why = why;
  return header;
}

// A port of a version 1 line: 1 to 5 digits, at most 65535.
bool proxyPort(const std::string& text, unsigned short& port) {
  // Five digits reach 99999 at most, so the sum below cannot overflow; an empty word, as two
  // spaces in a row leave, is refused here.
  if (text.empty() || text.size() > 5) return false;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value > 65535) return false;
  port = static_cast<unsigned short>(value);
  return true;
}

ProxyHeader parseProxyV1(const char* data, size_t size) {
  // The line feed itself must be among the first 107 bytes, however many have arrived.
  const size_t end = std::string_view(data, std::min(size, kProxyV1Max)).find('\n');
  if (end == std::string_view::npos) {
    return size >= kProxyV1Max ? proxyBad("version 1 line longer than 107 bytes") : ProxyHeader{};
  }
  if (end == 0 || data[end - 1] != '\r') return proxyBad("version 1 line not ended by CRLF");
  // Cannot underflow: the signature's sixth byte is a space, so a line feed preceded by a carriage
  // return is at index 7 or later. For "PROXY UNKNOWN\r\n" end is 14, the line is the 7 characters
  // of UNKNOWN, and the header's length is 15.
  const std::string line(data + 6, end - 1 - 6);
  std::vector<std::string> words;
  for (size_t start = 0;;) {
    const size_t space = line.find(' ', start);
    // For the last word space is npos, and substr stops at the end of the line. At least one word
    // is pushed, so words[0] exists.
    words.push_back(line.substr(start, space - start));
    if (space == std::string::npos) break;
    start = space + 1;
  }
  ProxyHeader header;
  header.status = ProxyHeader::Status::Done;
  header.length = end + 1;
  // UNKNOWN may be followed by anything; the connection's own address stands.
  if (words[0] == "UNKNOWN") {
    header.local = true;
    return header;
  }
  if (words[0] != "TCP4" && words[0] != "TCP6") return proxyBad("unknown protocol");
  if (words.size() != 5) return proxyBad("version 1 line not of five fields");
  const bool v4 = words[0] == "TCP4";
  boost::system::error_code ec;
  asio::ip::address source;
  // The destination is parsed only to validate it; the source alone is kept.
  for (int i = 1; i <= 2; ++i) {
    // No zone ("%eth0"): a client's address is global or on the balancer's link.
    if (words[i].find('%') != std::string::npos) return proxyBad("bad address");
    const asio::ip::address address =
        v4 ? asio::ip::address(asio::ip::make_address_v4(words[i], ec))
           : asio::ip::address(asio::ip::make_address_v6(words[i], ec));
    if (ec) return proxyBad("bad address");
    if (i == 1) source = address;
  }
  unsigned short sourcePort = 0;
  unsigned short destinationPort = 0;
  if (!proxyPort(words[3], sourcePort) || !proxyPort(words[4], destinationPort)) {
    return proxyBad("bad port");
  }
  header.source = tcp::endpoint(source, sourcePort);
  return header;
}

ProxyHeader parseProxyV2(const unsigned char* data, size_t size) {
  if (size < 16) return {};
  if ((data[12] >> 4) != 2) return proxyBad("version 2 signature with another version");
  const int command = data[12] & 0x0F;
  if (command > 1) return proxyBad("unknown command");
  // Big-endian: bytes 0x00 0x0C give 12, a header of 28 bytes in all.
  const size_t length = (static_cast<size_t>(data[14]) << 8) | data[15];
  // Checked before waiting for the rest, so an oversized length is refused after 16 bytes.
  if (length > kProxyV2MaxLength) return proxyBad("version 2 header longer than 2064 bytes");
  if (size < 16 + length) return {};
  ProxyHeader header;
  header.status = ProxyHeader::Status::Done;
  header.length = 16 + length;
  const unsigned char family = data[13];
  // LOCAL (a balancer's own connection, its checks) and an unspecified
  // family name no client: the connection's own address stands.
  if (command == 0 || family == 0x00) {
    header.local = true;
    return header;
  }
  const unsigned char* at = data + 16;
  if (family == 0x11) {  // TCP over IPv4: source, destination, their ports
    // Two 4-byte addresses and two 2-byte ports make 12. The source port is at offset 8: 0x1F 0x90
    // is 8080.
    if (length < 12) return proxyBad("addresses shorter than their family needs");
    asio::ip::address_v4::bytes_type source;
    std::copy(at, at + 4, source.begin());
    header.source = tcp::endpoint(asio::ip::address_v4(source),
                                  static_cast<unsigned short>((at[8] << 8) | at[9]));
    return header;
  }
  if (family == 0x21) {  // TCP over IPv6
    // Two 16-byte addresses and two ports make 36, with the source port at offset 32.
    if (length < 36) return proxyBad("addresses shorter than their family needs");
    asio::ip::address_v6::bytes_type source;
    std::copy(at, at + 16, source.begin());
    header.source = tcp::endpoint(asio::ip::address_v6(source),
                                  static_cast<unsigned short>((at[32] << 8) | at[33]));
    return header;
  }
  return proxyBad("a connection other than TCP");
}

}  // namespace

ProxyHeader ProxyHeader::parse(const char* data, size_t size) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  // Compares only what has arrived: "PRO" matches three bytes and needs more. The signatures
  // differ in their first byte, so one byte settles the version.
  const size_t v1 = std::min<size_t>(size, 6);
  const size_t v2 = std::min<size_t>(size, sizeof kProxyV2Signature);
  if (std::memcmp(data, kProxyV1Signature, v1) == 0) {
    return size < 6 ? ProxyHeader{} : parseProxyV1(data, size);
  }
  if (std::memcmp(bytes, kProxyV2Signature, v2) == 0) {
    return size < sizeof kProxyV2Signature ? ProxyHeader{} : parseProxyV2(bytes, size);
  }
  ProxyHeader absent = proxyBad("no PROXY header");
  absent.absent = true;
  return absent;
}

}  // namespace telod
