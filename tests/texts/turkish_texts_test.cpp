// No text of the engine, the server or the launcher spells a Turkish word of
// the product without its letters ("Bolge Sec" for "Bölge Seç"): every string
// literal under desktop-app/ is read from the sources and its words looked up
// in a list of such spellings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// ASCII spellings of the product's Turkish words, lower case; none of them is
// an English word or a correct Turkish one. Matched as whole words, any case.
const std::set<std::string> ASCII_SPELLINGS = {
    "acar", "acik", "aciyorum", "acilamadi", "algilandi", "alanini", "alinamadi", "atlandi", "baglanti",
    "baglantilarini", "baglantini", "baska", "basarisiz", "basariyla", "baslatildi", "baslatilamadi",
    "baslatiliyor", "baslatma", "baslatmiyorum", "bolge", "bolgeden", "bolgesi", "bolgesini",
    "bolgeyi", "boyutlandirabilir", "bulunamadi", "calisiyor", "calisiyordu", "cekilemedi", "cevirebilirsin",
    "ceviri", "cevirici", "cevrildi", "cevriliyor", "cikis", "cikiliyor", "cizebilirsin", "degil",
    "dosyasi", "gecmis", "gorunen", "goster", "guncelle", "hatasi", "henuz",
    "icin", "ikonunu", "istegi", "kaydi", "kapatiliyor",
    "klasore", "klasoru", "klasorunu", "kopyalandi", "kopyalanamadi", "koselerinden", "kucult", "kullanimda",
    "kullanin", "lutfen", "okunamadi", "ornek", "secildi", "secili", "secimi", "secin", "secmelisin",
    "secmen", "sec", "sey", "sozluk", "sozluge", "sozlugu", "sozlugun", "sozlukte", "sozlugunuzde", "tasiyabilir",
    "tuslari", "uyari", "yakalanamadi", "yakalaniyor", "yakalanmadi", "yaziyi", "yazi", "yon", "yuklenemedi",
};
// Capitalised ASCII forms whose lower-case form is correct Turkish ("iptal"):
// wrong only with a dotless capital where "İ" belongs.
const std::set<std::string> CASE_SENSITIVE_SPELLINGS = {"Iptal", "Ingilizce", "Ispanyolca", "Icin"};

struct Literal {
    std::string text;
    int line = 0;
};

// The string literals of C++ source `code`, their escapes read as spaces;
// comments and character literals are skipped, raw strings read whole.
std::vector<Literal> string_literals(const std::string& code) {
    std::vector<Literal> out;
    int line = 1;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        if (c == '\n') ++line;
        if (c == '/' && i + 1 < code.size() && code[i + 1] == '/') {
            while (i < code.size() && code[i] != '\n') ++i;
            --i;
        } else if (c == '/' && i + 1 < code.size() && code[i + 1] == '*') {
            std::size_t end = code.find("*/", i + 2);
            end = end == std::string::npos ? code.size() : end + 2;
            line += static_cast<int>(std::count(code.begin() + i, code.begin() + end, '\n'));
            i = end - 1;
        } else if (c == '\'') {
            // A digit separator (10'000), else a character literal.
            if (i > 0 && std::isxdigit(static_cast<unsigned char>(code[i - 1]))) continue;
            for (++i; i < code.size() && code[i] != '\''; ++i)
                if (code[i] == '\\') ++i;
        } else if (c == '"' && i > 0 && code[i - 1] == 'R') {
            const std::size_t open = code.find('(', i);
            const std::string close = ")" + code.substr(i + 1, open - i - 1) + "\"";
            const std::size_t end = code.find(close, open);
            Literal literal{code.substr(open + 1, end - open - 1), line};
            line += static_cast<int>(std::count(literal.text.begin(), literal.text.end(), '\n'));
            out.push_back(std::move(literal));
            i = end + close.size() - 1;
        } else if (c == '"') {
            Literal literal{"", line};
            for (++i; i < code.size() && code[i] != '"'; ++i) {
                if (code[i] == '\\') {
                    literal.text += ' ';
                    ++i;
                } else {
                    literal.text += code[i];
                }
            }
            out.push_back(std::move(literal));
        }
    }
    return out;
}

// The words of `text` that are an ASCII spelling of the list above. A word
// is a run of letters; a non-ASCII byte counts as a letter, so "sözlük"
// never yields "s" and "zl".
std::vector<std::string> ascii_spellings_in(const std::string& text) {
    std::vector<std::string> found;
    std::string word;
    auto check = [&] {
        std::string lower = word;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
        if (ASCII_SPELLINGS.count(lower) || CASE_SENSITIVE_SPELLINGS.count(word)) found.push_back(word);
        word.clear();
    };
    for (char ch : text) {
        const auto u = static_cast<unsigned char>(ch);
        if (std::isalpha(u) || u >= 0x80) {
            word += ch;
        } else if (!word.empty()) {
            check();
        }
    }
    if (!word.empty()) check();
    return found;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TEST(TurkishTexts, TheScannerFindsAsciiSpellingsOnlyInStringLiterals) {
    const std::string code = R"CODE(
// A comment may say Bolge Sec; it is shown to nobody.
const char* a = "Bolge Sec";
const QString b = QStringLiteral("Bölge Seç ile alt yazı seçildi");
/* Cikis */ auto c = u8"\nSunucu zaten calisiyor (port " + std::to_string(10'000) + ")";
char d = '"'; const char* e = R"(Kaydediliyor...)"; const char* f = "iptal edildi, Iptal";
)CODE";
    std::vector<std::string> found;
    for (const Literal& literal : string_literals(code))
        for (const std::string& word : ascii_spellings_in(literal.text)) found.push_back(word);
    EXPECT_EQ(found, (std::vector<std::string>{"Bolge", "Sec", "calisiyor", "Iptal"}));
}

TEST(TurkishTexts, NoEngineServerOrLauncherTextSpellsATurkishWordWithoutItsLetters) {
    const fs::path root = fs::path(TOLVARO_SOURCE_TREE) / "desktop-app";
    ASSERT_TRUE(fs::is_directory(root)) << root;
    std::vector<std::string> problems;
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
        ++files;
        for (const Literal& literal : string_literals(read_file(entry.path())))
            for (const std::string& word : ascii_spellings_in(literal.text))
                problems.push_back(fs::relative(entry.path(), root).string() + ":" + std::to_string(literal.line) +
                                   ": \"" + word + "\" in \"" + literal.text + "\"");
    }
    EXPECT_GT(files, 100u) << "the sources were not found";
    std::string report;
    for (const std::string& p : problems) report += p + "\n";
    EXPECT_TRUE(problems.empty()) << report;
}
