/*
 * Reports the linked libcurl as it stands at call time: its version texts, copied only when
 * libcurl supplies them, and three feature bits. Unlike linked_curl, nothing is cached, so each
 * call pays for libcurl's formatting.
 */
#include <orv/transport/transport.hpp>

#include <curl/curl.h>

namespace orv::transport {

RuntimeInfo Transport::runtime_info() const {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  RuntimeInfo out;
  if (info->version != nullptr) out.curl_version = info->version;
  if (info->ssl_version != nullptr) out.ssl_version = info->ssl_version;
  out.http2 = (info->features & CURL_VERSION_HTTP2) != 0;
  out.http3 = (info->features & CURL_VERSION_HTTP3) != 0;
  out.async_dns = (info->features & CURL_VERSION_ASYNCHDNS) != 0;
  return out;
}

}  // namespace orv::transport
