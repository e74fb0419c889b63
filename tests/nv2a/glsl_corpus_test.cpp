// Every program of the corpus through glslangValidator, a second compiler
// beside the driver's: each distinct stage text must compile, and each
// distinct program must link.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <set>
#include <string>

#include "shader_corpus.h"

namespace fs = std::filesystem;

namespace {

struct Stage {
    std::string text;
    const char* ext;
};

int run(const std::string& cmd, std::string* output)
{
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class GlslCorpus : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("glsl_corpus_" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The file holding this text, written once.
    std::string file_for(const std::string& text, const char* ext)
    {
        auto it = files_.find(text);
        if (it != files_.end()) return it->second;
        std::string path = (dir_ / (std::to_string(files_.size()) + ext)).string();
        std::ofstream(path) << text;
        files_.emplace(text, path);
        return path;
    }

    fs::path dir_;
    std::map<std::string, std::string> files_;
};

TEST_F(GlslCorpus, EveryProgramCompilesAndLinks)
{
    std::vector<CorpusEntry> corpus = shader_corpus();
    ASSERT_GE(corpus.size(), 300u);

    // program files -> first corpus name using it
    std::map<std::string, std::string> programs;
    for (const CorpusEntry& e : corpus) {
        ProgramTexts t = corpus_program_texts(e.state);
        std::string files = file_for(t.vsh, ".vert");
        if (!t.geom.empty()) files += " " + file_for(t.geom, ".geom");
        files += " " + file_for(t.psh, ".frag");
        programs.emplace(files, e.name);
    }

    // Stages one by one, many per run; a failing batch is retried file by
    // file so the report names each bad text.
    std::vector<std::string> all;
    for (auto& [text, path] : files_) all.push_back(path);
    for (size_t i = 0; i < all.size(); i += 64) {
        std::string cmd = WM_GLSLANG, out;
        for (size_t j = i; j < all.size() && j < i + 64; j++) cmd += " " + all[j];
        if (run(cmd, &out) == 0) continue;
        for (size_t j = i; j < all.size() && j < i + 64; j++) {
            std::string one;
            EXPECT_EQ(run(std::string(WM_GLSLANG) + " " + all[j], &one), 0) << one;
        }
    }
    // Linking runs one validator per program: a few at a time.
    std::vector<std::pair<std::string, std::string>> work(programs.begin(), programs.end());
    std::vector<std::string> failures;
    std::mutex lock;
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; w++)
        workers.emplace_back([&] {
            for (size_t i; (i = next++) < work.size();) {
                std::string out;
                if (run(std::string(WM_GLSLANG) + " -l " + work[i].first, &out) == 0) continue;
                std::lock_guard<std::mutex> g(lock);
                failures.push_back(work[i].second + "\n" + out);
            }
        });
    for (std::thread& t : workers) t.join();
    for (const std::string& f : failures) ADD_FAILURE() << f;
}

}  // namespace
