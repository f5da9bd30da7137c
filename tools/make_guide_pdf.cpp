// Build-time tool: prints a guide written in HTML to a PDF file.
//   make_guide_pdf IN.html OUT.pdf TITLE PRODUCT VERSION
// "@PRODUCT@" and "@VERSION@" in the text become the product name and version.
// Runs without a display (Qt's offscreen platform).
#include <QFile>
#include <QGuiApplication>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QTextDocument>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s IN.html OUT.pdf TITLE PRODUCT VERSION\n", argv[0]);
    return 64;
  }
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication app(argc, argv);

  QFile in(QString::fromLocal8Bit(argv[1]));
  if (!in.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
    return 1;
  }
  QString html = QString::fromUtf8(in.readAll());
  html.replace("@PRODUCT@", QString::fromUtf8(argv[4]).toHtmlEscaped());
  html.replace("@VERSION@", QString::fromUtf8(argv[5]).toHtmlEscaped());

  const QString out = QString::fromLocal8Bit(argv[2]);
  {
    QPdfWriter writer(out);
    writer.setTitle(QString::fromUtf8(argv[3]));
    writer.setCreator(QString::fromUtf8(argv[4]));
    writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(20, 20, 20, 20),
                                     QPageLayout::Millimeter));
    writer.setResolution(300);
    QTextDocument document;
    QFont font("DejaVu Sans", 10);
    document.setDefaultFont(font);
    document.setHtml(html);
    document.print(&writer);
  }
  QFile written(out);
  if (!written.exists() || written.size() == 0) {
    std::fprintf(stderr, "%s: nothing written to %s\n", argv[0], argv[2]);
    return 1;
  }
  return 0;
}
