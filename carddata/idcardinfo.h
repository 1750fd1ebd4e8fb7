#pragma once

// idstation's decoded card record: the text fields of one card and its portrait.
//
// A record is filled from a card read (the 256-byte text block through parseTextInfo, the
// 1024-byte photo record through parsePictureInfo) or from the object the cloud card cache
// returned for a card it already knew (parseInfoFromCache). Everything else in the program reads
// the card through the getters, which hand each text field out trimmed and in the program's local
// 8-bit encoding (cardTextCodec: GBK in idstation, UTF-8 elsewhere).
//
// Text block: 128 UTF-16 little-endian code units; a field at position p with n characters takes
// bytes 2p to 2p+2n-1. The code unit at position 124 is the card-type letter and chooses the
// layout (exact, case-sensitive), each field given as position+length:
//   resident (any other letter): 0+15 name, 15+1 sexCode, 16+2 nation, 18+8 birthday,
//       26+35 address, 61+18 cardNum, 79+15 authority, 94+8 effectDate, 102+8 expireDate
//   "I" (foreigner, older form): 0+60 englishName, 60+1 sexCode, 61+15 cardNum, 76+3 nation,
//       79+15 name, 94+8 effectDate, 102+8 expireDate, 110+8 birthday, (118+2 card version,
//       not kept), 120+4 authority
//   "J" (Hong Kong, Macau, Taiwan residents): as resident but no nation, and 110+9 passNum,
//       119+2 issueCount
//   "Y" (foreigner, newer form): 0+15 name, 15+1 sexCode, 18+8 birthday, 26+35 and 110+11
//       englishName, 61+18 cardNum, 94+8 effectDate, 102+8 expireDate, 121+3 nation,
//       125+3 oldCardNumPart; authority empty
// A cut that runs past the end of a shorter block is shorter or empty.
//
// A "Y" card also yields its holder's previous-format number: nation, card number characters 1-2,
// oldCardNumPart characters 0-1, card number characters 8-13, oldCardNumPart character 2, and the
// ICAO 9303 check digit of those 14 characters.
//
// The record belongs to the GUI thread; only the portrait decoding takes the record's lock, so two
// decodings into one record run one after the other.

#include <QJsonObject>
#include <QImage>

#include <string>

class IDCardInfoPrivate;

class IDCardInfo
{
public:
    IDCardInfo();
    ~IDCardInfo();

    // Fills the record from the text block. Returns 0, or 253 (record unchanged) when the block
    // holds 124 characters or fewer. Fields the chosen layout does not name keep their values,
    // except passNum, issueCount, englishName, address, nation, the dates and the previous number,
    // which every parse empties first.
    int parseTextInfo(const std::string &text);

    // Fills the record from a cached cloud card object; missing or non-text members read as empty
    // text. The portrait bytes (an image file in "imageBase64") go to getPicData; the decoded
    // portrait is left as it was. Returns 0.
    int parseInfoFromCache(QJsonObject card);

    // Empties the text fields and the photo and fingerprint bytes; the previous-format number and
    // the decoded portrait stay.
    void clear();

    // Decodes a 1024-byte photo record into the portrait. The tens digit of `method` chooses the
    // decoder: 1 photodec (libwlt.so in `basePath`, bound once per process), 2 the vendor photo
    // library's GetBmp through the files "zp.wlt" and "zp.bmp" in `basePath` (an even method
    // deletes "zp.bmp" afterwards), 3 the decoding service at the URL `basePath`. Results:
    //    0 the portrait was decoded (method 3: whatever the answer decoded to, possibly null)
    //   -1 method 1: libwlt.so or its unpack did not bind; method 2: "zp.wlt" did not open;
    //      or the tens digit is not 1, 2 or 3
    //   -2 method 2: GetBmp did not bind
    //   -3 the record is not 1024 bytes; method 1: unpack failed; method 2: GetBmp failed
    //   -4 method 2: "zp.bmp" did not load; method 3: the request failed or timed out
    // The bytes are kept (getPicData) before anything is checked. A failed decoding keeps the
    // portrait, except that an unreadable "zp.bmp" leaves it null. Method 2 changes the process's
    // working directory while it runs.
    int parsePictureInfo(const std::string &picData, int method, const std::string &basePath);

    // The portrait as JPEG of the quality (0-100, -1 the encoder's default) in Base64; empty, with
    // a critical log line, when there is no portrait.
    std::string getPicJpgBase64(int quality);

    // The portrait encoded in the image format (such as "BMP") into `out`; false, and `out`
    // untouched, when there is no portrait or the encoding fails.
    bool savePictureBuffer(std::string &out, const char *format, int quality);

    std::string getCardType();
    std::string getName();
    std::string getEnglishName();
    std::string getSexCode();
    std::string getSex();            // "男", "女" or "未知"
    std::string getSexWithEnglish(); // "男/M", "女/F" or "未知"
    std::string getCardNum();
    std::string getNation();
    std::string getNationName();     // codeToName of the nation code; empty for an unknown one
    std::string getBirthday();
    std::string getEffectDate();
    std::string getExpireDate();
    std::string getValidPeriod();    // "<effectDate>-<expireDate>", untrimmed
    std::string getAuthority();
    std::string getAddress();
    std::string getPassNum();
    std::string getIssueCount();
    std::string getOldCardNum();
    std::string getPicData();        // the photo bytes as last handed in, unchanged
    std::string getFingerData();     // nothing fills them: always empty
    QImage getImage();

private:
    Q_DISABLE_COPY(IDCardInfo)
    IDCardInfoPrivate *d_ptr;
};
