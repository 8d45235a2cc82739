/*
 * Fetches the announcements, questions, terms, help page, adverts and purchase pictures the window
 * shows, and passes them on as signals. setUpContent registers the handlers for the asynchronous
 * replies, and wireContent ties the window's signals to the request slots. Text reaches the window
 * only after it has been reduced to the formatting the window may show. Pictures are first stored
 * in a local folder. The announcement stamp takes two steps: the stamp reply is compared with the
 * number in the runtime state file, and resetAnnTs later writes the stamp kept in
 * m_announcementStamp back to that file.
 */
#include "ui/middlewarewidget.h"

#include "core/apipaths.h"
#include "core/appconstants.h"
#include "core/richtext.h"
#include "net/apiservice.h"
#include "service/programservice.h"
#include "ui/externalurl.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSaveFile>
#include <QtConcurrent>
#include <QtDebug>

namespace {

// Headers for requests that carry no user identity, holding only the device type; the shop
// requests use userHeaders instead.
QMap<QString, QString> deviceOnlyHeaders()
{
    return {{QStringLiteral("device-type"), AppConstants::deviceType}};
}

// A time stamp as the backend and the state file give it: a whole number of
// seconds, 0 when there is none.
qint64 stampValue(const QJsonValue &value)
{
    // A string is parsed as a whole number, and any other value is read as a number and truncated:
    // "12345" and 12345.9 both give 12345, while an unparsable string, null or a missing member
    // give 0.
    return value.isString() ? value.toString().toLongLong() : qint64(value.toDouble());
}

// The members of `object` named in `keys` that hold text, reduced to the
// formatting the window may show.
QJsonObject withRichText(QJsonObject object, std::initializer_list<const char *> keys)
{
    // Keys that are missing or hold no string are left as they are. The object is taken by value,
    // so the caller's copy is unchanged.
    for (const char *key : keys) {
        const QString name = QString::fromLatin1(key);
        const QJsonValue value = object.value(name);
        if (value.isString())
            object.insert(name, richTextForWindow(value.toString()));
    }
    return object;
}

// Announcements: a list of {"title", "content", "sort"}.
QJsonValue safeAnnouncements(const QJsonValue &data)
{
    // Anything other than an array is passed on untouched, so an error reply reaches the window as
    // it came.
    if (!data.isArray())
        return data;
    QJsonArray out;
    for (const QJsonValue &item : data.toArray())
        out.append(item.isObject() ? QJsonValue(withRichText(item.toObject(), {"content"})) : item);
    return out;
}

// Questions: categories whose "faq" lists {"question", "answer", ...}.
QJsonValue safeQuestions(const QJsonValue &data)
{
    if (!data.isArray())
        return data;
    QJsonArray out;
    for (const QJsonValue &group : data.toArray()) {
        // A group that is no object gives an empty category here, but the group itself is appended
        // unchanged below, so only real categories are rewritten.
        QJsonObject category = group.toObject();
        const QJsonValue faq = category.value(QLatin1String("faq"));
        // A category without a faq member, or with one that is not an array, keeps its members as
        // they are.
        if (faq.isArray()) {
            QJsonArray questions;
            for (const QJsonValue &question : faq.toArray())
                questions.append(question.isObject()
                                     ? QJsonValue(withRichText(question.toObject(), {"question", "answer"}))
                                     : question);
            category.insert(QStringLiteral("faq"), questions);
        }
        out.append(group.isObject() ? QJsonValue(category) : group);
    }
    return out;
}

// The section titles of the help page: the text up to the first tag in each
// shortest stretch from class="h5" to the end of its paragraph.
QStringList helpSectionTitles(const QString &page)
{
    // InvertedGreedinessOption makes .* lazy, so each match ends at the first </p> after its
    // class="h5". Without DotMatchesEverythingOption the dot does not cross a line break, so a
    // stretch that spans lines gives no title.
    static const QRegularExpression section(QStringLiteral("class=\"h5\".*</p>"),
                                            QRegularExpression::InvertedGreedinessOption);
    QStringList titles;
    QRegularExpressionMatchIterator it = section.globalMatch(page);
    while (it.hasNext()) {
        const QString match = it.next().captured(0);
        // For class="h5">Setup<b>x</b></p>, open is the > that closes the attribute and close is
        // the < of <b>, so the title is Setup.
        const int open = match.indexOf(QLatin1Char('>'));
        const int close = open < 0 ? -1 : match.indexOf(QLatin1Char('<'), open + 1);
        // A match with no > or no < after it leaves close not above open and adds nothing; >< side
        // by side passes and adds an empty title.
        if (close > open)
            titles << match.mid(open + 1, close - open - 1);
    }
    return titles;
}

} // namespace

// Each handler is registered under its API path. The two picture paths store their files locally,
// and the announcement and question replies are reduced to the window's formatting before they are
// emitted.
void MiddlewareWidget::setUpContent()
{
    const ApiPaths &paths = ApiPaths::instance();
    addReplyHandler(paths.ads, [this](const QByteArray &, const QJsonValue &value) { onAdvertReply(value); });
    addReplyHandler(paths.ad, [this](const QByteArray &, const QJsonValue &value) { onPurchasePictureReply(value); });
    addReplyHandler(paths.announcementGetTS,
                    [this](const QByteArray &, const QJsonValue &value) { onAnnouncementStampReply(value); });
    addReplyHandler(paths.announcement, [this](const QByteArray &, const QJsonValue &value) {
        emit reAnnouce(safeAnnouncements(value).toVariant());
    });
    addReplyHandler(paths.faq, [this](const QByteArray &, const QJsonValue &value) {
        emit reQuestion(safeQuestions(value).toVariant());
    });
}

// SIGNAL and SLOT signatures are strings matched at run time, so each must equal its declaration
// exactly, including the QVariant arguments.
void MiddlewareWidget::wireContent()
{
    QObject *root = m_root;
    link(root, SIGNAL(getAgreement()), this, SLOT(getUserAgreement()));
    link(root, SIGNAL(getQuestions()), this, SLOT(getQuestions()));
    link(root, SIGNAL(connectCustomer()), this, SLOT(connectCustomer()));
    link(root, SIGNAL(resetAnnouceTs()), this, SLOT(resetAnnTs()));
    link(root, SIGNAL(togetAnnouce()), this, SLOT(getAnnounce()));
    link(root, SIGNAL(getGuide()), this, SLOT(getNewHtml()));
    link(root, SIGNAL(openUrl(QVariant)), this, SLOT(openUrl(QVariant)));
}

// --- pictures ---------------------------------------------------------------

QString MiddlewareWidget::cachedPicture(const QString &pathText, const QString &folder, bool pathAloneWithoutBase)
{
    // Only the last part of the path names the file, and only with the
    // characters [A-Za-z0-9._-]: nothing the backend sends reaches another
    // folder.
    const QString local = ProgramService::downloadPath(folder, pathText);
    // When no local file name can be made from the path, nothing is fetched and the caller gets an
    // empty path.
    if (local.isEmpty())
        return QString();
    ProgramService *service = ProgramService::instance();
    const QString base = service->baseUrl();
    // With a base URL the path is appended to it. Without one, the path serves as a full address
    // only when pathAloneWithoutBase is set; otherwise nothing is fetched and only a file already
    // cached can be returned.
    const QString address = base.isEmpty() ? (pathAloneWithoutBase ? pathText : QString()) : base + pathText;
    // A file already on disk is not fetched again, so a changed picture under the same name keeps
    // the old copy.
    if (!address.isEmpty() && !QFileInfo::exists(local))
        service->saveImage(address, local);
    // Checked again after the download, so a failed save gives an empty text rather than a path to
    // no file.
    return QFileInfo::exists(local) ? local : QString();
}

QJsonArray MiddlewareWidget::cachePictures(const QJsonValue &data, const QString &key, const QString &folder,
                                           bool pathAloneWithoutBase)
{
    QJsonArray out;
    // Data that is no array gives an empty list. Each element, even one that is no object, becomes
    // an object with local_img_path added, which is empty when the picture could not be stored.
    for (const QJsonValue &element : data.toArray()) {
        QJsonObject item = element.toObject();
        item.insert(QStringLiteral("local_img_path"),
                    cachedPicture(item.value(key).toString(), folder, pathAloneWithoutBase));
        out.append(item);
    }
    return out;
}

void MiddlewareWidget::onAdvertReply(const QJsonValue &value)
{
    // An empty or non-array reply emits nothing, so the window keeps the adverts it has.
    if (value.toArray().isEmpty())
        return;
    const QJsonArray items =
        cachePictures(value, QStringLiteral("img"), ProgramService::instance()->paths().advDir, false);
    emit sendAdverise(items.toVariantList(), ProgramService::instance()->baseUrl());
}

void MiddlewareWidget::onPurchasePictureReply(const QJsonValue &value)
{
    qDebug().noquote() << "purchase img >>>" << QJsonDocument::fromVariant(value.toVariant()).toJson(QJsonDocument::Compact);
    if (value.toArray().isEmpty())
        return;
    const QJsonArray items =
        cachePictures(value, QStringLiteral("path"), ProgramService::instance()->paths().resourceDir, true);
    emit sendPurAdverise(items.toVariantList(), ProgramService::instance()->baseUrl());
}

void MiddlewareWidget::getPopAdverise()
{
    const QString &path = ApiPaths::instance().adLink;
    ApiService::instance()->asyncPost(path, QByteArray(), path, deviceOnlyHeaders());
}

// --- announcements ----------------------------------------------------------

void MiddlewareWidget::getAnnounce()
{
    const QString &path = ApiPaths::instance().announcement;
    ApiService::instance()->asyncPost(path, QByteArray(), path, deviceOnlyHeaders());
}

void MiddlewareWidget::requestAnnouncementStamp()
{
    const QString &path = ApiPaths::instance().announcementGetTS;
    ApiService::instance()->asyncPost(path, QByteArray(), path, deviceOnlyHeaders());
}

void MiddlewareWidget::onAnnouncementStampReply(const QJsonValue &value)
{
    // The stamp may arrive as text or as a number; when the reply is no object or has no
    // timestamp, received is 0.
    const qint64 received = stampValue(value.toObject().value(QLatin1String("timestamp")));
    qDebug().noquote() << QString(32, QLatin1Char('`')) << received;
    // A reply without a stamp (or a failed one) tells nothing new.
    if (received <= 0)
        return;
    // Kept for resetAnnTs, which stores it once the user has seen the announcements; the state
    // file itself is not changed here.
    m_announcementStamp = QString::number(received);

    const QString file = ProgramService::instance()->paths().runtimeConfigFile;
    // A missing state file is created holding 0, so on a first run any positive stamp counts as
    // new. A failed creation is only logged, and the read below then fails.
    if (!QFileInfo::exists(file)) {
        QSaveFile created(file);
        if (!created.open(QIODevice::WriteOnly) || created.write("0") != 1 || !created.commit())
            qWarning().noquote() << "announcements: cannot create" << file;
    }
    QFile state(file);
    if (!state.open(QIODevice::ReadOnly)) {
        qWarning().noquote() << "announcements: cannot read" << file;
        return;
    }
    bool ok = false;
    // Example: the file holds "9\n" and 10 arrives. Trimming gives 9, and since 10 > 9 the flag is
    // raised; the file stays as it is.
    const qint64 seen = QString::fromLatin1(state.readAll()).trimmed().toLongLong(&ok);
    // Stamps are compared as numbers ("9" is older than "10"); a file that
    // holds no number raises nothing.
    if (ok && received > seen)
        m_hasNewAnnouncement = true;
}

void MiddlewareWidget::resetAnnTs()
{
    qDebug().noquote() << QString(39, QLatin1Char('1')) << m_announcementStamp;
    // Before any stamp arrived there is nothing to store: the stamp the user
    // saw last stays.
    if (m_announcementStamp.isEmpty() || m_announcementStamp == QLatin1String("0"))
        return;
    const QString file = ProgramService::instance()->paths().runtimeConfigFile;
    // QSaveFile writes to a temporary file and replaces the state file only on commit, so a failed
    // write leaves the previous stamp in place.
    QSaveFile state(file);
    const QByteArray digits = m_announcementStamp.toLatin1();
    if (!state.open(QIODevice::WriteOnly) || state.write(digits) != digits.size() || !state.commit())
        qWarning().noquote() << "announcements: cannot write" << file;
}

// --- questions, terms and help ----------------------------------------------

void MiddlewareWidget::getQuestions()
{
    const QString &path = ApiPaths::instance().faq;
    ApiService::instance()->asyncPost(path, QByteArray(), path, deviceOnlyHeaders());
}

void MiddlewareWidget::getUserAgreement()
{
    const QByteArray answer =
        ProgramService::instance()->sendApiRequest(ApiPaths::instance().tos, QByteArray(), deviceOnlyHeaders());
    if (answer.isEmpty())
        return;
    const QJsonValue data = parseReply(answer);
    // Only the tos member is reduced to the window's formatting; a reply that is no object is
    // passed on as it is.
    emit reAgreement(data.isObject() ? QJsonValue(withRichText(data.toObject(), {"tos"})).toVariant()
                                     : data.toVariant());
}

void MiddlewareWidget::getNewHtml()
{
    const QString &path = ApiPaths::instance().nav;
    ApiService::instance()->asyncPost(path, QByteArray(), path, deviceOnlyHeaders());
}

void MiddlewareWidget::getHtml()
{
    const ProgramService *service = ProgramService::instance();
    // The configured help address comes first; the base config's guide address is used only when
    // it is empty.
    QString address = service->helpUrl();
    if (address.isEmpty())
        address = service->baseConfig().guideAddr;
    if (!isBrowsableUrl(address)) {
        qWarning().noquote() << "help page: no http or https address:" << address.left(200);
        return;
    }
    QByteArray page = ApiService::instance()->get(address);
    // An empty page is fetched once more. A second empty page still goes to the scan, which then
    // finds no titles.
    if (page.isEmpty())
        page = ApiService::instance()->get(address);
    // The page is captured by value, so the scan on the pool thread touches nothing of this
    // object; the titles go only to the debug log.
    QtConcurrent::run([page] {
        for (const QString &title : helpSectionTitles(QString::fromUtf8(page)))
            qDebug().noquote() << "title: " << title;
    });
}

void MiddlewareWidget::connectCustomer()
{
    openExternalUrl(ProgramService::instance()->baseConfig().serviceAddr);
}

void MiddlewareWidget::openUrl(QVariant url)
{
    openExternalUrl(url.toString());
}
