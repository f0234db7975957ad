#include "sdk/usb/Interface.h"

namespace Tabrix::Kiv {

std::shared_ptr<ReportQueue> InterfaceImpl::subscribe(std::size_t capacity) {
    auto queue = std::make_shared<ReportQueue>(capacity);
    const std::lock_guard lock(mutex_);
    if (closed_) {
        queue->close();
    }
    queues_.push_back(queue);
    empty_ = false;
    return queue;
}

void InterfaceImpl::unsubscribe(const ReportQueue* queue) {
    const std::lock_guard lock(mutex_);
    queues_.remove_if([queue](const auto& subscribed) { return subscribed.get() == queue; });
    empty_ = queues_.empty();
}

template <typename Visit> void InterfaceImpl::forEachQueue(Visit&& visit) {
    if (empty_) {
        return;
    }
    // Registry before queue: each queue's own lock is taken inside `visit`.
    const std::lock_guard lock(mutex_);
    for (const auto& queue : queues_) {
        visit(*queue);
    }
}

void InterfaceImpl::queueReport(const Report& report) {
    forEachQueue([&report](ReportQueue& queue) { queue.push(report); });
}

void InterfaceImpl::queueSetException(const std::exception_ptr& failure) {
    forEachQueue([&failure](ReportQueue& queue) { queue.set_exception(failure); });
}

void InterfaceImpl::queueClear() {
    forEachQueue([](ReportQueue& queue) { queue.clear(); });
}

void InterfaceImpl::queueInterrupt() {
    forEachQueue([](ReportQueue& queue) { queue.interrupt(); });
}

void InterfaceImpl::queueNotifyAll() {
    forEachQueue([](ReportQueue& queue) { queue.notify_all(); });
}

// Not through forEachQueue: the state must change even while nobody listens, for the queues
// subscribed later.
void InterfaceImpl::queueClose() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    for (const auto& queue : queues_) {
        queue->close();
    }
}

void InterfaceImpl::queueOpen() {
    const std::lock_guard lock(mutex_);
    closed_ = false;
    for (const auto& queue : queues_) {
        queue->open();
    }
}

InterfaceQueue::InterfaceQueue(std::weak_ptr<InterfaceImpl> registry,
                               std::shared_ptr<ReportQueue> queue)
    : registry_(std::move(registry)), queue_(std::move(queue)) {}

InterfaceQueue& InterfaceQueue::operator=(InterfaceQueue&& other) noexcept {
    if (this != &other) {
        unsubscribe();
        registry_ = std::move(other.registry_);
        queue_ = std::move(other.queue_);
    }
    return *this;
}

InterfaceQueue::~InterfaceQueue() {
    unsubscribe();
}

void InterfaceQueue::unsubscribe() noexcept {
    if (!queue_) {
        return; // moved from
    }
    if (const auto registry = registry_.lock()) {
        try {
            registry->unsubscribe(queue_.get());
        } catch (...) {
            // Only a failing mutex could throw here; a destructor must not.
        }
    }
    registry_.reset();
    queue_.reset();
}

Interface::Interface() : impl(std::make_shared<InterfaceImpl>()) {}

Interface::~Interface() {
    try {
        impl->queueClose();
    } catch (...) {
        // Only a failing mutex could throw here; a destructor must not.
    }
}

bool Interface::getReportCountLengths(ReportLengths&) {
    return false;
}

InterfaceQueue Interface::interfaceQueue(std::size_t capacity) {
    return InterfaceQueue(impl, impl->subscribe(capacity));
}

} // namespace Tabrix::Kiv
