/*
 * Subscribes to logind's PrepareForSleep signal by name, using the SLOT macro, and calls resumed_
 * only for its false argument, which is the one that follows a wake.
 */
#include "utilities/inkview/SleepWatch.h"

#include <QDBusConnection>

namespace Tabrix::Kivutilities::Inkview {

SleepWatch::SleepWatch(std::function<void()> resumed, QObject* parent)
    : QObject(parent), resumed_(std::move(resumed)) {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (bus.isConnected()) {
        bus.connect(QStringLiteral("org.freedesktop.login1"),
                    QStringLiteral("/org/freedesktop/login1"),
                    QStringLiteral("org.freedesktop.login1.Manager"),
                    QStringLiteral("PrepareForSleep"), this, SLOT(prepareForSleep(bool)));
    }
}

void SleepWatch::prepareForSleep(bool sleeping) {
    if (!sleeping) {
        resumed_();
    }
}

} // namespace Tabrix::Kivutilities::Inkview
