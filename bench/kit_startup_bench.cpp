// What the app does for its look before the first window: registering the
// bundle's fonts and loading the Tessal.Kit module (its C++ types, its QML
// files and one component using them). Aim: under 30 ms together.

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickStyle>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "Design/font_registration.h"

namespace {

const char* kFonts = TESSAL_BUNDLE_RESOURCES "/fonts";

void registerFonts() { tessal::app::FontRegistration::registerBundledFonts(kFonts); }

void loadKit() {
  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData(
      "import QtQuick\n"
      "import Tessal.Kit\n"
      "Item { TessalSection { title: \"Storage\"; SpecRow { label: \"Disk\"; value: \"1 GB\" } }\n"
      "       TessalPrimaryButton { text: \"Continue\" } StatusPill { text: \"live\" } }\n",
      QUrl("qrc:/bench.qml"));
  std::unique_ptr<QObject> root(component.create());
  if (!root) std::abort();
}

void BM_FontRegistration(benchmark::State& state) {
  for (auto _ : state) {
    registerFonts();
    state.PauseTiming();
    QFontDatabase::removeAllApplicationFonts();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FontRegistration)->Unit(benchmark::kMillisecond);

// A fresh engine each time, as at start-up; the module's compiled files
// stay in the process, as they do in the app.
void BM_KitModuleLoad(benchmark::State& state) {
  for (auto _ : state) loadKit();
}
BENCHMARK(BM_KitModuleLoad)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  QQuickStyle::setStyle("Basic");
  // The first registration and the first load, timed once: what a start
  // pays before any cache of the process is warm. Qt's own modules load
  // first, apart, to show what the kit itself adds.
  QElapsedTimer timer;
  timer.start();
  registerFonts();
  const double fonts = timer.nsecsElapsed() / 1e6;
  timer.restart();
  {
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport QtQuick.Controls.Basic\nimport QtQuick.Layouts\n"
                      "Item { Button {} RowLayout {} }\n", QUrl("qrc:/qt.qml"));
    std::unique_ptr<QObject> root(component.create());
  }
  const double qtModules = timer.nsecsElapsed() / 1e6;
  timer.restart();
  loadKit();
  const double kit = timer.nsecsElapsed() / 1e6;
  std::printf("first start: fonts %.1f ms, Qt's modules %.1f ms, then Tessal.Kit %.1f ms\n", fonts,
              qtModules, kit);
  QFontDatabase::removeAllApplicationFonts();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
