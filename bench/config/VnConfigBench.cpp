// Figures for the configuration document: conversion both ways and a whole save and load.
#include "bench/VnScratchRoamingFolder.h"
#include "server/settings/VnConduvaXMLConfigManager.h"

#include <benchmark/benchmark.h>

namespace {

// Gives the parse benchmark its input: the default record as the manager itself writes it, so the
// two conversion figures concern the same content.
std::string DefaultText()
{
    std::string text;
    CVnConduvaXMLConfigManager manager;
    manager.ConfigDataToXML(CConfigData::Defaults(), text);
    return text;
}

void BM_ConfigDataToXML(benchmark::State& state)
{
    const CConfigData record = CConfigData::Defaults();
    for (auto _ : state) {
        // A new string and manager each pass: no capacity carries over from the last one, and
        // their construction and destruction count in the time.
        std::string text;
        CVnConduvaXMLConfigManager manager;
        benchmark::DoNotOptimize(manager.ConfigDataToXML(record, text));
    }
}
BENCHMARK(BM_ConfigDataToXML);

void BM_XMLToConfigData(benchmark::State& state)
{
    // Made ahead of the loop, so writing the text stays out of the parsing time.
    const std::string text = DefaultText();
    for (auto _ : state) {
        CConfigData record;
        CVnConduvaXMLConfigManager manager;
        benchmark::DoNotOptimize(manager.XMLToConfigData(text.c_str(), record));
    }
}
BENCHMARK(BM_XMLToConfigData);


void BM_SaveConfiguration(benchmark::State& state)
{
    // Set up before the loop, outside the timing, and destroyed only after the last save.
    const vnbench::ScratchRoamingFolder folder;
    const CConfigData record = CConfigData::Defaults();
    for (auto _ : state) {
        CVnConduvaXMLConfigManager manager;
        benchmark::DoNotOptimize(manager.SaveConfiguration(record));
    }
}
BENCHMARK(BM_SaveConfiguration)->Unit(benchmark::kMicrosecond);

void BM_LoadConfiguration(benchmark::State& state)
{
    const vnbench::ScratchRoamingFolder folder;
    CVnConduvaXMLConfigManager saver;
    // One untimed save comes before the loads; each pass then loads through its own manager, so
    // nothing the saver holds in memory can stand in for the load.
    saver.SaveConfiguration(CConfigData::Defaults());
    for (auto _ : state) {
        CConfigData record;
        CVnConduvaXMLConfigManager manager;
        benchmark::DoNotOptimize(manager.LoadConfiguration(record));
    }
}
BENCHMARK(BM_LoadConfiguration)->Unit(benchmark::kMicrosecond);

}  // namespace
