#pragma once

// The handle's lifetime, the same on every platform once the backend has
// defined PortHandle::Native: include it in exactly one file of a backend,
// after that definition.

#include <utility>

#include "SerialPort.h"

namespace ravok::port {

PortHandle::PortHandle() = default;

PortHandle::~PortHandle() {
    if (IsValid()) {
        ClosePort(*this);
    }
}

PortHandle::PortHandle(PortHandle&& other) noexcept
    : native_(std::move(other.native_)),
      requested_(std::move(other.requested_)),
      device_(std::move(other.device_)),
      error_(std::exchange(other.error_, OpenError::None)),
      failedStep_(std::exchange(other.failedStep_, OpenStep::None)),
      failure_(std::move(other.failure_)),
      timeouts_(other.timeouts_) {}

PortHandle& PortHandle::operator=(PortHandle&& other) noexcept {
    if (this != &other) {
        if (IsValid()) {
            ClosePort(*this);
        }
        native_ = std::move(other.native_);
        requested_ = std::move(other.requested_);
        device_ = std::move(other.device_);
        error_ = std::exchange(other.error_, OpenError::None);
        failedStep_ = std::exchange(other.failedStep_, OpenStep::None);
        failure_ = std::move(other.failure_);
        timeouts_ = other.timeouts_;
    }
    return *this;
}

}  // namespace ravok::port
