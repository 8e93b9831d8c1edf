/*
 * Tests font registration against copies of Inter faces placed in a temporary "fonts" folder. It
 * covers which entries are taken, the fallback to the application font without Inter, and how
 * weights map to the faces present. `Theme::font` is checked through `QFontInfo`, which reports
 * the face Qt actually matched. The tests depend on a font configuration in which no system Inter
 * exists.
 */
#include "Design/font_registration.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QTemporaryDir>

#include "Design/theme.h"

namespace tessal::app {
namespace {

// Debian's fonts-inter, the same files the bundle carries.
const QString kInterDir = QStringLiteral("/usr/share/fonts/opentype/inter/");

class FontRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.isValid()); }
  void TearDown() override {
    // This unregisters every application font a test added, so later tests start without Inter.
    QFontDatabase::removeAllApplicationFonts();
    FontRegistration::registerBundledFonts(emptyFolder());
  }

  std::filesystem::path folder() const { return QDir(root_.path()).filePath("fonts").toStdString(); }
  // The "none" folder is never created, so it serves as the missing folder.
  std::filesystem::path emptyFolder() const { return QDir(root_.path()).filePath("none").toStdString(); }

  // Copies an Inter face into the fonts folder under another name.
  void place(const QString& face, const QString& name) {
    // The target's parent is created first, so a name such as "inner/z.ttf" puts the file in a
    // subfolder.
    const QString target = QString::fromStdString((folder() / name.toStdString()).string());
    ASSERT_TRUE(QDir().mkpath(QFileInfo(target).path()));
    ASSERT_TRUE(QFile::copy(kInterDir + face + ".otf", target)) << target.toStdString();
  }

  QTemporaryDir root_;
};

TEST_F(FontRegistrationTest, NoSystemInterUnderTheTestsFontconfig) {
  // This guards the other tests' premise: if the system provided Inter, they couldn't tell
  // registered faces from installed ones.
  EXPECT_TRUE(QFontDatabase::styles("Inter").isEmpty());
}

TEST_F(FontRegistrationTest, RegistersDirectOtfAndTtfEntriesInAnyCaseOnly) {
  // Only the ".OTF" file is at the top level with a taken extension. ".woff" and ".ttc" are
  // refused, and the ".ttf" sits in a subfolder that isn't entered, so exactly one style,
  // "Regular", appears.
  place("Inter-Regular", "Inter-Regular.OTF");
  place("Inter-Medium", "x.woff");
  place("Inter-SemiBold", "y.ttc");
  place("Inter-Bold", "inner/z.ttf");
  FontRegistration::registerBundledFonts(folder());
  EXPECT_TRUE(FontRegistration::interAvailable());
  EXPECT_EQ(QFontDatabase::styles("Inter"), QStringList{"Regular"});
}

TEST_F(FontRegistrationTest, WithoutInterTheApplicationFontServes) {
  // The empty fonts folder exists and "none" doesn't, so each way of finding no fonts is tried.
  // Both must leave Inter unavailable.
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder().string())));
  for (const auto& where : {folder(), emptyFolder()}) {
    FontRegistration::registerBundledFonts(where);
    EXPECT_FALSE(FontRegistration::interAvailable()) << where;
    const QFont font = Theme::font(14, QFont::Medium);
    // Without Inter, `Theme::font` falls back to the application font's family but keeps the
    // requested pixel size and weight.
    EXPECT_EQ(font.family(), QGuiApplication::font().family());
    EXPECT_EQ(font.pixelSize(), 14);
    EXPECT_EQ(font.weight(), QFont::Medium);
  }
}

TEST_F(FontRegistrationTest, WeightsResolveToTheRealFacesNeverHeavier) {
  for (const char* face : {"Inter-Regular", "Inter-Medium", "Inter-SemiBold"}) {
    place(face, QString(face) + ".otf");
  }
  // A file Qt refuses changes nothing.
  QFile junk(QString::fromStdString((folder() / "broken.ttf").string()));
  ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
  junk.write("not a font");
  junk.close();
  FontRegistration::registerBundledFonts(folder());
  ASSERT_TRUE(FontRegistration::interAvailable());

  struct Row {
    int weight;
    const char* style;
  };
  // Only Regular, Medium and Semi Bold are present. Light maps to Regular, and Bold and Black both
  // map to Semi Bold: Qt picks the nearest face and never a heavier one.
  for (const Row& row : {Row{QFont::Light, "Regular"}, Row{QFont::Normal, "Regular"},
                         Row{QFont::Medium, "Medium"}, Row{QFont::DemiBold, "Semi Bold"},
                         Row{QFont::Bold, "Semi Bold"}, Row{QFont::Black, "Semi Bold"}}) {
    SCOPED_TRACE(row.weight);
    const QFontInfo info(Theme::font(14, row.weight));
    EXPECT_EQ(info.family(), "Inter");
    EXPECT_EQ(info.styleName(), row.style);
    EXPECT_EQ(info.pixelSize(), 14);
  }
}

}  // namespace
}  // namespace tessal::app
