// rawcurl: the reference client on plain libcurl, with orv-bench's command
// line. One thread, one epoll instance driving the multi-socket interface
// (CURLMOPT_SOCKETFUNCTION and CURLMOPT_TIMERFUNCTION), exactly C transfers
// in flight, bodies counted and dropped. It is the floor any transport built
// on libcurl stands on, so it does as little as libcurl lets it: no per-
// transfer allocation of its own, no thread hop, one system call per
// readiness change.
#include "../load/load.hpp"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One of the C transfers in flight: the easy handle it reuses, when it started, the body bytes
// counted by on_body and, in hold mode, whether its final head was seen.
struct Slot {
  CURL* easy = nullptr;
  Clock::time_point started;
  std::uint64_t body_bytes = 0;
  bool head_done = false;
  std::uint32_t* heads = nullptr;  // the run's count of complete heads (hold mode)
};

class Rawcurl {
 public:
  // slots_ is sized once here and never resized, because libcurl keeps pointers to each Slot
  // through CURLOPT_PRIVATE, WRITEDATA and HEADERDATA.
  explicit Rawcurl(const orv_load::Options& o) : o_(o), slots_(o.concurrency) {}
  // Easy handles are removed and freed before the multi handle and before the slists they point
  // at.
  ~Rawcurl() {
    for (Slot& s : slots_) release(s);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    curl_slist_free_all(headers_);
    curl_slist_free_all(resolve_);
    if (epoll_ >= 0) ::close(epoll_);
  }
  Rawcurl(const Rawcurl&) = delete;
  Rawcurl& operator=(const Rawcurl&) = delete;

  // Returns false when epoll, the multi handle, a resolve entry or the header list cannot be made;
  // the destructor frees whatever was made.
  bool init() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    multi_ = curl_multi_init();
    if (epoll_ < 0 || multi_ == nullptr) return false;
    // The socket and timer callbacks receive this object as userp, which is how the static
    // functions reach epoll_ and deadline_.
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Rawcurl::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Rawcurl::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, static_cast<void*>(this));
    if (o_.max_connects >= 0) curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, o_.max_connects);
    // The same request on the wire as orv_transport's: no Accept line.
    headers_ = curl_slist_append(nullptr, "Accept:");
    // Read once here because configure decides PIPEWAIT by scheme.
    https_ = url_part(CURLUPART_SCHEME) == "https";
    // CURLOPT_RESOLVE entries name a port: this libcurl has no wildcard.
    const std::string port = url_part(CURLUPART_PORT);
    for (const auto& [name, addr] : o_.resolve) {
      const std::string entry = name + ":" + port + ":" + addr;
      // On failure curl_slist_append returns null and leaves the old list alone, so resolve_ keeps
      // it for the destructor to free.
      curl_slist* grown = curl_slist_append(resolve_, entry.c_str());
      if (grown == nullptr) return false;
      resolve_ = grown;
    }
    return headers_ != nullptr;
  }

  // As parse_options caps C at N outside hold mode, each slot starts once up front; turn(-1) then
  // blocks until a socket is ready or libcurl's timer is due.
  int run_load() {
    const std::uint32_t c = o_.concurrency;
    first_start_ = Clock::now();
    for (std::uint32_t i = 0; i < c; ++i) {
      if (!start(slots_[i])) return 1;
    }
    while (tally_.completed() < o_.requests) {
      if (!turn(-1)) return 1;
    }
    tally_.print(last_done_ - first_start_);
    return tally_.failed() == 0 ? 0 : 1;
  }

  int run_hold() {
    const std::uint64_t base = orv_load::resident_bytes();
    // Set before the starts so configure installs the head counter on every handle.
    holding_ = true;
    for (Slot& s : slots_) {
      if (!start(s)) return 1;
    }
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(120);
    // Waits in 100 ms steps so the 120-second limit is checked even when no socket stirs; any
    // completion ends the wait, since a held exchange must stay open.
    while (heads_ < o_.concurrency && tally_.completed() == 0 && Clock::now() < give_up) {
      if (!turn(100)) return 1;
    }
    if (heads_ < o_.concurrency || tally_.completed() != 0) {
      std::fprintf(stderr, "rawcurl: only %u of %u heads arrived%s%s\n", heads_, o_.concurrency,
                   tally_.completed() != 0 ? "; first early end: " : "", first_early_end_.c_str());
      return 1;
    }
    std::uint64_t held = orv_load::resident_bytes();
    const Clock::time_point until =
        Clock::now() +
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.hold_seconds));
    // A transfer that ends while held fails the run; finish does not restart it in hold mode.
    while (Clock::now() < until && tally_.completed() == 0) {
      if (!turn(100)) return 1;
    }
    // Sampled again at the end: anything allocated lazily while held counts.
    held = std::max(held, orv_load::resident_bytes());
    if (tally_.completed() != 0) {
      std::fprintf(stderr, "rawcurl: an exchange ended while held: %s\n", first_early_end_.c_str());
      return 1;
    }
    orv_load::print_hold(o_.concurrency, base, held, o_.hold_seconds);
    return 0;
  }

 private:
  // A part of the URL, the scheme's default port filled in; empty when the
  // URL does not parse (libcurl then reports it on the first transfer).
  std::string url_part(CURLUPart part) const {
    std::string out;
    CURLU* u = curl_url();
    char* text = nullptr;
    if (u != nullptr && curl_url_set(u, CURLUPART_URL, o_.url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, part, &text, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = text;
    }
    curl_free(text);
    curl_url_cleanup(u);
    return out;
  }

  // Mirrors libcurl's interest in a socket into epoll: REMOVE deletes it, otherwise IN and OUT
  // become EPOLLIN and EPOLLOUT; returning -1 tells libcurl the registration failed.
  static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void* socketp) {
    auto* self = static_cast<Rawcurl*>(userp);
    if (what == CURL_POLL_REMOVE) {
      ::epoll_ctl(self->epoll_, EPOLL_CTL_DEL, s, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.events =
        ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0u);
    ev.data.fd = s;
    // socketp is null until the first registration of this socket.
    if (socketp != nullptr) return ::epoll_ctl(self->epoll_, EPOLL_CTL_MOD, s, &ev) == 0 ? 0 : -1;
    if (::epoll_ctl(self->epoll_, EPOLL_CTL_ADD, s, &ev) != 0) return -1;
    // Makes socketp non-null on later calls for this socket, so they take the EPOLL_CTL_MOD path.
    curl_multi_assign(self->multi_, s, self);
    return 0;
  }

  // Records libcurl's single timeout: -1 disarms it, 0 means act at once, and a positive value
  // sets a deadline that turn uses to bound its wait.
  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Rawcurl*>(userp);
    self->timer_armed_ = timeout_ms >= 0;
    if (timeout_ms > 0) {
      self->deadline_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
    } else if (timeout_ms == 0) {
      // min() lies before any now, so the next turn waits 0 ms and then fires the timeout.
      self->deadline_ = Clock::time_point::min();  // due now
    }
    return 0;
  }

  // Counts and discards body bytes; returning the full size tells libcurl every byte was taken, as
  // any other amount would abort the transfer.
  static std::size_t on_body(char*, std::size_t size, std::size_t n, void* userp) {
    static_cast<Slot*>(userp)->body_bytes += size * n;
    return size * n;
  }

  // Hold mode only: counts heads that are complete (a blank line after a
  // final status).
  static std::size_t on_header(char* line, std::size_t size, std::size_t n, void* userp) {
    auto* slot = static_cast<Slot*>(userp);
    const std::size_t len = size * n;
    // A blank line is CRLF, a bare LF or empty; head_done makes each transfer count once, even if
    // another blank line arrives later.
    if (!slot->head_done && len <= 2 && (len == 0 || line[0] == '\r' || line[0] == '\n')) {
      long code = 0;
      curl_easy_getinfo(slot->easy, CURLINFO_RESPONSE_CODE, &code);
      // Interim 1xx heads, such as 100 Continue, also end with a blank line; only a final status
      // counts.
      if (code >= 200) {
        slot->head_done = true;
        ++*slot->heads;
      }
    }
    return len;
  }

  // Builds a slot's easy handle; a handle keeps its options when added again, so start calls this
  // only when the slot has none.
  CURL* configure(Slot& s) {
    CURL* e = curl_easy_init();
    if (e == nullptr) return nullptr;
    s.easy = e;
    curl_easy_setopt(e, CURLOPT_URL, o_.url.c_str());
    // collect reads this back through CURLINFO_PRIVATE to find the slot of a finished transfer.
    curl_easy_setopt(e, CURLOPT_PRIVATE, static_cast<void*>(&s));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Rawcurl::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, static_cast<void*>(&s));
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // An empty proxy string stops libcurl from taking a proxy from the environment.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);
    if (resolve_ != nullptr) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve_);
    if (!o_.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, o_.ca_file.c_str());
    switch (o_.protocol) {
      case orv_load::Protocol::http1_1:
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        break;
      case orv_load::Protocol::http2_prior_knowledge:
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                         static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
        // Before 8.0.0 a reused h2c connection fails its later streams.
        if (curl_version_info(CURLVERSION_NOW)->version_num < 0x080000) {
          curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
          curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
        } else {
          curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
        }
        break;
      case orv_load::Protocol::http2:
      case orv_load::Protocol::automatic:
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        // Wait to multiplex on the connection being set up, not one each.
        // Not over http, where it would hold every transfer behind the first.
        if (https_) curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
        break;
    }
    if (holding_) {
      s.heads = &heads_;
      curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Rawcurl::on_header);
      curl_easy_setopt(e, CURLOPT_HEADERDATA, static_cast<void*>(&s));
    }
    return e;
  }

  // claimed_ counts every start, failed ones included, and finish compares it with N to stop
  // restarting slots.
  bool start(Slot& s) {
    ++claimed_;
    if (s.easy == nullptr && configure(s) == nullptr) {
      std::fprintf(stderr, "rawcurl: curl_easy_init failed\n");
      return false;
    }
    // Reset per transfer because a reused slot still holds the previous transfer's count and start
    // time.
    s.body_bytes = 0;
    s.started = Clock::now();
    const CURLMcode rc = curl_multi_add_handle(multi_, s.easy);
    if (rc != CURLM_OK) {
      std::fprintf(stderr, "rawcurl: curl_multi_add_handle: %s\n", curl_multi_strerror(rc));
      return false;
    }
    return true;
  }

  // Removes the handle from the multi handle before freeing it; a slot without a handle is
  // skipped, so a second call does nothing.
  void release(Slot& s) {
    if (s.easy == nullptr) return;
    curl_multi_remove_handle(multi_, s.easy);
    curl_easy_cleanup(s.easy);
    s.easy = nullptr;
  }

  // One wait for readiness or the timer, then every finished transfer is
  // taken out and, while requests remain, its slot started again.
  bool turn(int max_wait_ms) {
    // With max_wait_ms 100 and the deadline 37.2 ms away the wait is 38 ms; with -1 the timer
    // alone bounds it, and with no timer armed epoll blocks until a socket is ready.
    int wait = max_wait_ms;
    if (timer_armed_) {
      const Clock::time_point now = Clock::now();
      if (deadline_ <= now) {
        wait = 0;
      } else {
        // Rounded up: waking early would only spin.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now).count();
        if (wait < 0 || left < wait) wait = static_cast<int>(left);
      }
    }
    // Up to 256 events per wait; sockets beyond that stay ready for the next turn.
    epoll_event events[256];
    const int n = ::epoll_wait(epoll_, events, 256, wait);
    // EINTR leaves n at -1, so the loop below is skipped and the turn still checks the timer and
    // collects.
    if (n < 0 && errno != EINTR) {
      std::perror("rawcurl: epoll_wait");
      return false;
    }
    int running = 0;
    for (int i = 0; i < n; ++i) {
      const std::uint32_t ev = events[i].events;
      const int flags = ((ev & EPOLLIN) != 0 ? CURL_CSELECT_IN : 0) |
                        ((ev & EPOLLOUT) != 0 ? CURL_CSELECT_OUT : 0) |
                        ((ev & (EPOLLERR | EPOLLHUP)) != 0 ? CURL_CSELECT_ERR : 0);
      // EPOLLERR and EPOLLHUP become CURL_CSELECT_ERR so libcurl notices a failed or closed
      // socket.
      curl_multi_socket_action(multi_, events[i].data.fd, flags, &running);
    }
    // Checked after the socket actions, which may have moved the deadline.
    if (timer_armed_ && (deadline_ == Clock::time_point::min() || deadline_ <= Clock::now())) {
      timer_armed_ = false;  // libcurl re-arms it from inside the call when it wants
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    collect();
    return true;
  }

  void collect() {
    int left = 0;
    // Drains every queued message; only DONE messages carry a finished transfer.
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      char* slot = nullptr;
      // CURLINFO_PRIVATE returns the pointer set in configure as char*, cast back to its Slot.
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &slot);
      finish(*reinterpret_cast<Slot*>(slot), m->data.result);
    }
  }

  // Reads the transfer's info before taking it out of the multi handle, records the outcome and,
  // outside hold mode while requests remain unclaimed, starts the same slot again.
  void finish(Slot& s, CURLcode rc) {
    orv_load::Outcome out;
    long code = 0;
    long connects = 0;
    long version = 0;
    curl_easy_getinfo(s.easy, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_getinfo(s.easy, CURLINFO_NUM_CONNECTS, &connects);
    curl_easy_getinfo(s.easy, CURLINFO_HTTP_VERSION, &version);
    out.ok = rc == CURLE_OK && code >= 200 && code < 300;
    if (!out.ok) {
      out.failure = rc != CURLE_OK
                        ? std::string("curl ") + std::to_string(rc) + ": " + curl_easy_strerror(rc)
                        : "HTTP status " + std::to_string(code);
      // Kept for hold mode's error message, where any end is early.
      if (first_early_end_.empty()) first_early_end_ = out.failure;
    }
    // NUM_CONNECTS counts connections this transfer had to open, so 0 means it reused one.
    out.new_connection = connects > 0;
    out.version = version == CURL_HTTP_VERSION_1_0   ? orv_load::Version::http1_0
                  : version == CURL_HTTP_VERSION_1_1 ? orv_load::Version::http1_1
                  : version == CURL_HTTP_VERSION_2_0 ? orv_load::Version::http2
                  : version == CURL_HTTP_VERSION_3   ? orv_load::Version::http3
                                                     : orv_load::Version::unknown;
    out.body_bytes = s.body_bytes;
    out.latency = Clock::now() - s.started;
    // A handle must leave the multi handle before start can add it again.
    curl_multi_remove_handle(multi_, s.easy);
    tally_.record(out);
    if (tally_.completed() == o_.requests) last_done_ = Clock::now();
    // Once all N are claimed the slot stays idle; run_load ends when the transfers still in flight
    // complete.
    if (holding_ || claimed_ >= o_.requests) return;
    // With --fresh-handles the handle is freed so start configures a new one, making every request
    // pay for handle setup.
    if (o_.fresh_handles) {
      curl_easy_cleanup(s.easy);
      s.easy = nullptr;
    }
    start(s);
  }

  const orv_load::Options& o_;
  std::vector<Slot> slots_;
  // o_ is declared first, so it is initialised before tally_ reads N from it.
  orv_load::Tally tally_{o_.requests};
  int epoll_ = -1;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  curl_slist* resolve_ = nullptr;
  bool https_ = false;
  // Set by on_timer: whether libcurl wants a timeout and, in deadline_, when; turn fires it once
  // due and clears the flag.
  bool timer_armed_ = false;
  Clock::time_point deadline_;
  bool holding_ = false;
  std::uint64_t claimed_ = 0;
  // Complete final heads, raised by on_header through each Slot's heads pointer.
  std::uint32_t heads_ = 0;
  std::string first_early_end_;
  Clock::time_point first_start_;
  Clock::time_point last_done_;
};

}  // namespace

int main(int argc, char** argv) {
  orv_load::Options o;
  int status = 0;
  if (!orv_load::take_command_line(argc, argv, orv_load::Tool::rawcurl, o, status)) {
    return status;
  }
  // Called once before any easy or multi handle is made.
  if (curl_global_init(CURL_GLOBAL_SSL) != CURLE_OK) {
    std::fprintf(stderr, "rawcurl: curl_global_init failed\n");
    return 1;
  }
  status = 1;
  {
    Rawcurl r(o);
    if (!r.init()) {
      std::fprintf(stderr, "rawcurl: cannot set up libcurl or epoll\n");
    } else {
      status = o.hold_seconds >= 0 ? r.run_hold() : r.run_load();
    }
  }
  curl_global_cleanup();
  return status;
}
