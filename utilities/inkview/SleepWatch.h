#pragma once

// Tells when the machine has woken from suspend: logind's PrepareForSleep(false) on the system
// bus. Without a system bus or logind it simply never calls.

#include <QObject>

#include <functional>

namespace Tabrix::Kivutilities::Inkview {

class SleepWatch : public QObject {
    Q_OBJECT

public:
    explicit SleepWatch(std::function<void()> resumed, QObject* parent = nullptr);

private slots:
    void prepareForSleep(bool sleeping);

private:
    std::function<void()> resumed_;
};

} // namespace Tabrix::Kivutilities::Inkview
