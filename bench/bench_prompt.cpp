// The prompt's fit and paint for the mono 320x200 and colour 800x480 screens, with prompts
// that fit only near the smallest size: every size above it is laid out first.

#include "utilities/sign/PromptScreen.h"

#include "OffscreenApplication.h"

#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <string>
#include <variant>

namespace {

using namespace Tabrix::Kivutilities::Sign;

const std::wstring consent =
    L"Mit meiner Unterschrift bestätige ich, dass ich die Vertragsbedingungen gelesen habe "
    L"und ihnen zustimme. Подписывая, я подтверждаю условия договора. "
    L"私は契約条件を読み、その内容に同意したことをここに署名して確認します。";

// For the mono screen its first 120 characters, for the colour one the text four times: each
// fits only a few pixels above the smallest size.
PromptText textFor(bool colour) {
    std::wstring prompt = consent.substr(0, 120);
    if (colour) {
        prompt = consent + L" " + consent + L" " + consent + L" " + consent;
    }
    return {prompt, L"Bestätigen", L"Löschen", L"Abbrechen"};
}

void screens(benchmark::internal::Benchmark* bench) {
    bench->Args({320, 200})->Args({800, 480});
}

void BM_FitPrompt(benchmark::State& state) {
    ensureOffscreenApplication();
    const PromptLayout layout =
        PromptLayout::forScreen(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const PromptText text = textFor(state.range(0) != 320);
    for (auto _ : state) {
        auto fitted = fitPrompt(layout, text, state.range(0) != 320);
        if (!std::holds_alternative<FittedPrompt>(fitted)) {
            state.SkipWithError(std::get<PromptRefused>(fitted).message.c_str());
            return;
        }
        benchmark::DoNotOptimize(fitted);
    }
}
BENCHMARK(BM_FitPrompt)->Apply(screens)->Unit(benchmark::kMillisecond);

void BM_PaintPrompt(benchmark::State& state) {
    ensureOffscreenApplication();
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const bool colour = width != 320;
    const auto fitted = std::get<FittedPrompt>(
        fitPrompt(PromptLayout::forScreen(width, height), textFor(colour), colour));
    QImage picture(width, height, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        QPainter painter(&picture);
        paintPrompt(painter, fitted, colour, false);
        painter.end();
        benchmark::DoNotOptimize(picture.constBits());
    }
}
BENCHMARK(BM_PaintPrompt)->Apply(screens)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
