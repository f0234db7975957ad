// main() of the test binaries that draw, decode pictures or load fonts: those need a
// QGuiApplication, which here runs on Qt's offscreen platform and so never needs a display.

#include <QGuiApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgumentCount = 1; // Qt sees no test option
    const QGuiApplication application(qtArgumentCount, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
