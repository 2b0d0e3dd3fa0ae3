/*
 * Runs a PulseAudio context on its own mainloop thread and turns the library's callback-driven
 * replies into blocking calls. connect() builds the loop, waits until the context is ready,
 * subscribes to server events and reads the default names once. A query locks the loop, starts an
 * operation with a pointer to a local struct, and wait_for() sleeps until the reply callback
 * signals. Event callbacks and queries both feed note_defaults(), which updates change counters
 * that outlive a single connection.
 */
#include "platform/audio/pulse_connection.h"

#include <utility>

namespace native_engine::platform {

namespace {

// Lives on the stack of the waiting query. The reply callback fills it on the mainloop thread
// while the waiter has given up the lock inside its wait.
struct ListQuery {
  pa_threaded_mainloop* loop;
  std::vector<PulseEndpoint> found;
};

// Called once per sink or source, then once more with eol set and no info, which wakes the waiter.
// Both info types have the fields read here, so one template serves both.
template <typename Info>
void collect(const Info* info, int eol, void* query_pointer, bool output) {
  auto* query = static_cast<ListQuery*>(query_pointer);
  if (eol != 0 || info == nullptr) {
    pa_threaded_mainloop_signal(query->loop, 0);
    return;
  }
  PulseEndpoint endpoint;
  endpoint.device.id = info->name != nullptr ? info->name : "";
  endpoint.device.name = info->description != nullptr ? info->description : endpoint.device.id;
  endpoint.device.output = output;
  endpoint.device.input = !output;
  endpoint.config.channels = info->sample_spec.channels;
  endpoint.config.sample_rate = info->sample_spec.rate;
  query->found.push_back(std::move(endpoint));
}

}  // namespace

PulseConnection::PulseConnection(std::shared_ptr<PulseChangeState> changes) : changes_(std::move(changes)) {}

std::expected<std::shared_ptr<PulseConnection>, std::string> PulseConnection::connect(
    std::shared_ptr<PulseChangeState> changes) {
  // Owned from here on, so each early return below runs the destructor, which accepts a null loop
  // or context.
  std::shared_ptr<PulseConnection> connection(new PulseConnection(std::move(changes)));
  connection->loop_ = pa_threaded_mainloop_new();
  if (connection->loop_ == nullptr) return std::unexpected(pa_strerror(PA_ERR_INTERNAL));
  connection->context_ = pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), "Harmalux");
  if (connection->context_ == nullptr) return std::unexpected(pa_strerror(PA_ERR_INTERNAL));
  pa_context_set_state_callback(connection->context_, &PulseConnection::on_context_state, connection.get());
  // Connecting before the loop thread starts needs no lock. The flag keeps this call from
  // launching a server when none is running.
  if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return std::unexpected(connection->error_text());
  }
  if (pa_threaded_mainloop_start(connection->loop_) < 0) return std::unexpected(pa_strerror(PA_ERR_INTERNAL));
  {
    // This scope ends before defaults() is called, which locks and waits by itself. On an error
    // return it also unlocks before the destructor stops the loop, which must not be done with the
    // lock held.
    MainloopLock lock(connection->loop_);
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(connection->context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) return std::unexpected(connection->error_text());
      pa_threaded_mainloop_wait(connection->loop_);
    }
    pa_context_set_subscribe_callback(connection->context_, &PulseConnection::on_subscription, connection.get());
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                          PA_SUBSCRIPTION_MASK_SERVER);
    if (pa_operation* operation = pa_context_subscribe(connection->context_, mask, nullptr, nullptr)) {
      pa_operation_unref(operation);
    }
  }
  // Learn the defaults now, so that a change between two connections still counts.
  if (auto names = connection->defaults(); !names) return std::unexpected(names.error());
  return connection;
}

PulseConnection::~PulseConnection() {
  // Stopping joins the loop thread, so no callback runs afterwards and the context can be taken
  // down without the lock.
  if (loop_ != nullptr) {
    pa_threaded_mainloop_stop(loop_);
  }
  if (context_ != nullptr) {
    // Cleared first because disconnecting changes the state and would call back into this object.
    // The loop is freed last, since the context uses its API.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
}

std::string PulseConnection::error_text() const { return pa_strerror(pa_context_errno(context_)); }

bool PulseConnection::alive() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }

std::expected<void, std::string> PulseConnection::check_caller() const {
  if (pa_threaded_mainloop_in_thread(loop_)) return std::unexpected(pa_strerror(PA_ERR_NOTSUPPORTED));
  return {};
}

// Takes over the caller's reference to the operation and releases it before returning. A null
// operation, meaning the request could not be sent, counts as not completed. Signals reach every
// waiter on the loop, so the state is tested again after each wake-up.
bool PulseConnection::wait_for(pa_operation* operation) {
  if (operation == nullptr) return false;
  // The context's state callback also signals, so a dying server cancels the wait.
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING && alive()) {
    pa_threaded_mainloop_wait(loop_);
  }
  const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
  pa_operation_unref(operation);
  return done;
}

std::expected<std::vector<PulseEndpoint>, std::string> PulseConnection::sinks() {
  if (auto allowed = check_caller(); !allowed) return std::unexpected(allowed.error());
  MainloopLock lock(loop_);
  ListQuery query{loop_, {}};
  auto on_sink = [](pa_context*, const pa_sink_info* info, int eol, void* data) { collect(info, eol, data, true); };
  if (!wait_for(pa_context_get_sink_info_list(context_, on_sink, &query))) return std::unexpected(error_text());
  return std::move(query.found);
}

std::expected<std::vector<PulseEndpoint>, std::string> PulseConnection::sources() {
  if (auto allowed = check_caller(); !allowed) return std::unexpected(allowed.error());
  MainloopLock lock(loop_);
  ListQuery query{loop_, {}};
  auto on_source = [](pa_context*, const pa_source_info* info, int eol, void* data) {
    collect(info, eol, data, false);
  };
  if (!wait_for(pa_context_get_source_info_list(context_, on_source, &query))) {
    return std::unexpected(error_text());
  }
  return std::move(query.found);
}

std::expected<std::pair<std::string, std::string>, std::string> PulseConnection::defaults() {
  if (auto allowed = check_caller(); !allowed) return std::unexpected(allowed.error());
  struct Query {
    PulseConnection* self;
    std::pair<std::string, std::string> names;
  } query{this, {}};
  MainloopLock lock(loop_);
  auto on_info = [](pa_context*, const pa_server_info* info, void* data) {
    auto* query = static_cast<Query*>(data);
    if (info != nullptr) {
      query->names = {info->default_sink_name != nullptr ? info->default_sink_name : "",
                      info->default_source_name != nullptr ? info->default_source_name : ""};
      // Queries count changes too, so a default that moved while no connection was up is noticed
      // by the next one.
      query->self->note_defaults(info);
    }
    pa_threaded_mainloop_signal(query->self->loop_, 0);
  };
  if (!wait_for(pa_context_get_server_info(context_, on_info, &query))) return std::unexpected(error_text());
  return std::move(query.names);
}

// Counts a change only when a name differs from the one seen last. Starting from empty names, a
// first reply with sink "a" takes default_output from 0 to 1, and a second reply with "a" leaves
// it at 1. The mutex is needed because connections with separate loop threads can share this
// state.
void PulseConnection::note_defaults(const pa_server_info* info) {
  const std::string sink = info->default_sink_name != nullptr ? info->default_sink_name : "";
  const std::string source = info->default_source_name != nullptr ? info->default_source_name : "";
  std::scoped_lock lock(changes_->mutex);
  if (sink != changes_->default_sink) {
    changes_->default_sink = sink;
    changes_->default_output.fetch_add(1, std::memory_order_relaxed);
  }
  if (source != changes_->default_source) {
    changes_->default_source = source;
    changes_->default_input.fetch_add(1, std::memory_order_relaxed);
  }
}

void PulseConnection::on_context_state(pa_context*, void* self) {
  pa_threaded_mainloop_signal(static_cast<PulseConnection*>(self)->loop_, 0);
}

void PulseConnection::on_subscription(pa_context* context, pa_subscription_event_type_t type, std::uint32_t,
                                      void* self) {
  // One value packs both parts: a removed source is 0x21, which splits into facility 0x01 and kind
  // 0x20.
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  auto* connection = static_cast<PulseConnection*>(self);
  // The event carries no names and a callback cannot wait for them, so the reply goes to
  // on_server_info later. Dropping the reference does not cancel the request.
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER && kind == PA_SUBSCRIPTION_EVENT_CHANGE) {
    if (pa_operation* operation = pa_context_get_server_info(context, &PulseConnection::on_server_info, self)) {
      pa_operation_unref(operation);
    }
  } else if ((facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE) &&
             (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_REMOVE)) {
    connection->changes_->devices.fetch_add(1, std::memory_order_relaxed);
  }
}

void PulseConnection::on_server_info(pa_context*, const pa_server_info* info, void* self) {
  if (info != nullptr) static_cast<PulseConnection*>(self)->note_defaults(info);
}

}  // namespace native_engine::platform
