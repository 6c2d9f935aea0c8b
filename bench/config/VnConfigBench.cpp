// Figures for the configuration document: conversion both ways and a whole save and load.
#include "server/settings/VnConduvaXMLConfigManager.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace {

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
        std::string text;
        CVnConduvaXMLConfigManager manager;
        benchmark::DoNotOptimize(manager.ConfigDataToXML(record, text));
    }
}
BENCHMARK(BM_ConfigDataToXML);

void BM_XMLToConfigData(benchmark::State& state)
{
    const std::string text = DefaultText();
    for (auto _ : state) {
        CConfigData record;
        CVnConduvaXMLConfigManager manager;
        benchmark::DoNotOptimize(manager.XMLToConfigData(text.c_str(), record));
    }
}
BENCHMARK(BM_XMLToConfigData);

// The data folder lives in a temporary roaming folder for the run.
class DataFolder {
public:
    DataFolder()
    {
        char pattern[] = "/tmp/vnconfigbench.XXXXXX";
        m_root = ::mkdtemp(pattern);
        ::setenv("XDG_CONFIG_HOME", m_root.c_str(), 1);
    }
    ~DataFolder() { std::filesystem::remove_all(m_root); }

private:
    std::string m_root;
};

void BM_SaveConfiguration(benchmark::State& state)
{
    DataFolder folder;
    const CConfigData record = CConfigData::Defaults();
    for (auto _ : state) {
        CVnConduvaXMLConfigManager manager;
        benchmark::DoNotOptimize(manager.SaveConfiguration(record));
    }
}
BENCHMARK(BM_SaveConfiguration)->Unit(benchmark::kMicrosecond);

void BM_LoadConfiguration(benchmark::State& state)
{
    DataFolder folder;
    CVnConduvaXMLConfigManager saver;
    saver.SaveConfiguration(CConfigData::Defaults());
    for (auto _ : state) {
        CConfigData record;
        CVnConduvaXMLConfigManager manager;
        benchmark::DoNotOptimize(manager.LoadConfiguration(record));
    }
}
BENCHMARK(BM_LoadConfiguration)->Unit(benchmark::kMicrosecond);

}  // namespace
