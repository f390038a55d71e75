#include "exchange/operation_state.hpp"

namespace orv::transport {

OperationState::OperationState(std::weak_ptr<TransportCore> engine, HttpRequest req, Callbacks cbs,
                               std::uint64_t header_limit)
    : core(std::move(engine)),
      request(std::move(req)),
      callbacks(std::move(cbs)),
      max_header_bytes(header_limit),
      created(std::chrono::steady_clock::now()) {}

// An exchange that was added to the multi handle is always removed by
// finish first; what is left here was never handed to the engine or was
// released already.
OperationState::~OperationState() { release_curl(); }

void OperationState::release_curl() noexcept {
  if (easy != nullptr) {
    curl_easy_cleanup(easy);
    easy = nullptr;
  }
  parsed_url.reset();
  header_list = nullptr;
  header_lines = std::vector<HeaderLine>();
  if (resolve_list != nullptr) {
    curl_slist_free_all(resolve_list);
    resolve_list = nullptr;
  }
  resolve_loaded = nullptr;  // the share may go once the easy handle has
}

}  // namespace orv::transport
