/*
 * Runs the JNI helpers against a real Java VM. The fixture opens a local reference frame before
 * each test and pops it afterwards, so the helpers and tests here can create references without
 * deleting them. Tests that provoke a Java exception must take or clear it before they end,
 * because TearDown() expects none pending. Those that need renamed classes or fields install a map
 * in the shared ClassRegistry, which TearDown() empties again. Results are checked by reading
 * fields of the Java objects directly.
 */
#include "quorvanta/framework/jni/jni_util.h"

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/jni/class_registry.h"
#include "quorvanta/framework/jni/serialized_message_ids.h"
#include "quorvanta/framework/jni/test_jvm.h"

namespace quorvanta {
namespace android {
namespace {
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kRenamedException[] =
    "com/nexoria/quorvanta/javatests/RenamedException";

// Runs on the thread that created the test VM; each test leaves no local
// references, no pending exception and an empty renaming map behind.
class JniUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = test_util::RegisterTestJvm();
    ASSERT_EQ(env_->PushLocalFrame(64), JNI_OK);
  }
  void TearDown() override {
    ClassRegistry::GetInstance().InstallRenamingMap({});
    EXPECT_FALSE(env_->ExceptionCheck());
    // Cleared even after the expectation failed, so that one test's exception does not disturb the
    // next.
    env_->ExceptionClear();
    env_->PopLocalFrame(nullptr);
  }

  // Takes UTF-16 with an explicit length, so U+0000 and surrogate pairs reach Java unchanged,
  // which NewStringUTF() could not do with plain UTF-8.
  jstring NewString(const std::u16string& text) {
    return env_->NewString(reinterpret_cast<const jchar*>(text.data()),
                           static_cast<jsize>(text.size()));
  }

  // A null element is added as a Java null, which ArrayList permits.
  jobject NewList(const std::vector<jstring>& elements) {
    jclass list_class = env_->FindClass("java/util/ArrayList");
    jobject list = env_->NewObject(
        list_class, env_->GetMethodID(list_class, "<init>", "()V"));
    jmethodID add =
        env_->GetMethodID(list_class, "add", "(Ljava/lang/Object;)Z");
    for (jstring element : elements)
      env_->CallBooleanMethod(list, add, element);
    return list;
  }

  // Takes the pending exception, which must be one.
  jthrowable TakeException() {
    jthrowable exception = env_->ExceptionOccurred();
    // Must be cleared before further use of the environment, since most JNI functions may not be
    // called while an exception is pending. The reference taken above stays valid.
    env_->ExceptionClear();
    return exception;
  }

  int IntField(jobject object, const char* name) {
    jclass object_class = env_->GetObjectClass(object);
    return env_->GetIntField(object, env_->GetFieldID(object_class, name, "I"));
  }

  std::string BytesField(jobject object, const char* name) {
    jclass object_class = env_->GetObjectClass(object);
    auto bytes = static_cast<jbyteArray>(env_->GetObjectField(
        object, env_->GetFieldID(object_class, name, "[B")));
    // Sized from the array first, so the region copy fills exactly that many bytes and zero bytes
    // are kept.
    std::string text(env_->GetArrayLength(bytes), '\0');
    env_->GetByteArrayRegion(bytes, 0, static_cast<jsize>(text.size()),
                             reinterpret_cast<jbyte*>(text.data()));
    return text;
  }

  bool IsInstanceOf(jobject object, const char* class_name) {
    return env_->IsInstanceOf(object, env_->FindClass(class_name));
  }

  JNIEnv* env_ = nullptr;
};

TEST_F(JniUtilTest, StringsComeOutAsModifiedUtf8) {
  struct Case {
    std::u16string java;
    std::string native;
  };
  // The last two cases are where modified UTF-8 differs from standard UTF-8. U+0000 becomes C0 80,
  // so the text has no zero byte to cut it short. U+1F600 is the surrogate pair D83D DE00, and
  // each half is encoded by itself in three bytes, ED A0 BD and ED B8 80, instead of four bytes
  // for the whole character. The literal before "b" is split because a hex escape would take in
  // that letter as another digit.
  const Case kCases[] = {
      {u"Hello World!", "Hello World!"},
      {u"", ""},
      {u"caf\u00e9", "caf\xc3\xa9"},
      {std::u16string(u"a\0b", 3),
       "a\xc0\x80"
       "b"},
      {u"\U0001F600", "\xed\xa0\xbd\xed\xb8\x80"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.native);
    EXPECT_EQ(JStringToStdString(env_, NewString(c.java)), c.native);
  }
  EXPECT_EQ(JStringToStdString(env_, nullptr), "");
}

TEST_F(JniUtilTest, ListsOfStringsBecomeVectors) {
  EXPECT_THAT(JavaListToStdStringVector(env_, NewList({})), IsEmpty());
  // The empty string and the null both come out as "", so the result keeps the list's length and
  // positions.
  EXPECT_THAT(JavaListToStdStringVector(
                  env_, NewList({NewString(u"first"), NewString(u""), nullptr,
                                 NewString(u"\u00fcber")})),
              ElementsAre("first", "", "",
                          "\xc3\xbc"
                          "ber"));
}

TEST_F(JniUtilTest, AListThatIsNoListLeavesItsExceptionPending) {
  EXPECT_THAT(JavaListToStdStringVector(env_, NewString(u"not a list")),
              IsEmpty());
  EXPECT_TRUE(env_->ExceptionCheck());
  // The pending exception is what this test expects, so it is cleared here, before TearDown()
  // checks that none is left.
  env_->ExceptionClear();
}

TEST_F(JniUtilTest, OkStatusThrowsNothing) {
  EXPECT_FALSE(ThrowIfError(env_, absl::OkStatus()));
  EXPECT_FALSE(env_->ExceptionCheck());
}

TEST_F(JniUtilTest, ErrorsBecomeExceptionsWithCodeAndMessageBytes) {
  // The messages cover plain text, a zero-length array, multi-byte UTF-8 and an embedded zero
  // byte. The last needs its explicit length of 3, as a plain literal would end after "a". A byte
  // array carries each of them unaltered.
  const absl::Status kStatuses[] = {
      absl::InvalidArgumentError("; The num_threads field is 0"),
      absl::NotFoundError(""),
      absl::InternalError("na\xc3\xafve \xe2\x9c\x93"),
      absl::Status(absl::StatusCode::kDataLoss, std::string("a\0b", 3)),
  };
  for (const absl::Status& status : kStatuses) {
    SCOPED_TRACE(status.ToString());
    EXPECT_TRUE(ThrowIfError(env_, status));
    jthrowable exception = TakeException();
    // JNI treats null as an instance of every class, so null has to be ruled out before the class
    // check means anything.
    ASSERT_NE(exception, nullptr);
    EXPECT_TRUE(
        IsInstanceOf(exception, ClassRegistry::kQuorvantaExceptionClassName));
    EXPECT_EQ(IntField(exception, "statusCode"),
              static_cast<int>(status.code()));
    EXPECT_EQ(BytesField(exception, "statusMessage"), status.message());
  }
}

TEST_F(JniUtilTest, CreatedExceptionIsNotThrown) {
  jthrowable exception =
      CreateQuorvantaException(env_, absl::UnavailableError("later"));
  EXPECT_FALSE(env_->ExceptionCheck());
  ASSERT_NE(exception, nullptr);
  EXPECT_EQ(IntField(exception, "statusCode"),
            static_cast<int>(absl::StatusCode::kUnavailable));
}

TEST_F(JniUtilTest, ExceptionClassIsRenamedThroughTheRegistry) {
  // Only the class has an entry, so the constructor is still looked up as "<init>", now in the
  // renamed class.
  ClassRegistry::GetInstance().InstallRenamingMap(
      {{ClassRegistry::kQuorvantaExceptionClassName, kRenamedException}});
  EXPECT_TRUE(ThrowIfError(env_, absl::AbortedError("renamed")));
  jthrowable exception = TakeException();
  EXPECT_TRUE(IsInstanceOf(exception, kRenamedException));
  EXPECT_EQ(IntField(exception, "statusCode"),
            static_cast<int>(absl::StatusCode::kAborted));
  EXPECT_EQ(BytesField(exception, "statusMessage"), "renamed");
}

TEST_F(JniUtilTest, AMissingExceptionClassLeavesTheLookupErrorPending) {
  ClassRegistry::GetInstance().InstallRenamingMap(
      {{ClassRegistry::kQuorvantaExceptionClassName,
        "com/nexoria/quorvanta/javatests/Missing"}});
  // The lookup fails before any constructor or array is touched, so null is returned and the class
  // loading error stays pending.
  EXPECT_EQ(CreateQuorvantaException(env_, absl::UnknownError("x")), nullptr);
  EXPECT_TRUE(IsInstanceOf(TakeException(), "java/lang/NoClassDefFoundError"));
  // There is no exception object to throw this time, but the caller must still learn of the error,
  // so the result is true and the lookup's exception stands in for it.
  EXPECT_TRUE(ThrowIfError(env_, absl::UnknownError("x")));
  EXPECT_TRUE(IsInstanceOf(TakeException(), "java/lang/NoClassDefFoundError"));
}

// Writes each field through the ids under test and reads it back through an id looked up by the
// expected name. The value only comes back if both ids refer to the same field, so this checks
// which field was found, not just that one was.
TEST_F(JniUtilTest, SerializedMessageIdsFindTheFieldsUnderTheirNames) {
  const std::string field_prefix =
      std::string(ClassRegistry::kSerializedMessageClassName) + "##";
  const std::string method_prefix =
      std::string(ClassRegistry::kSerializedMessageClassName) + "#";
  struct Case {
    const char* what;
    absl::node_hash_map<std::string, std::string> renaming;
    const char* type_name_field;
    const char* value_field;
  };
  const std::vector<Case> kCases = {
      {"no map", {}, "typeName", "value"},
      {"renamed fields",
       {{field_prefix + "typeName", "a"}, {field_prefix + "value", "b"}},
       "a",
       "b"},
      {"method keys do not rename fields",
       {{method_prefix + "typeName", "a"}, {method_prefix + "value", "b"}},
       "typeName",
       "value"},
  };
  jclass message_class =
      env_->FindClass(ClassRegistry::kSerializedMessageClassName);
  ASSERT_NE(message_class, nullptr);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ClassRegistry::GetInstance().InstallRenamingMap(c.renaming);
    // Built anew for each case, after its map is installed, because the expected names change with
    // the map.
    SerializedMessageIds ids(env_, nullptr);
    ASSERT_NE(ids.type_name_id, nullptr);
    ASSERT_NE(ids.value_id, nullptr);
    // Allocates the object without running a constructor, so the fields start as null and hold
    // only what is set below.
    jobject message = env_->AllocObject(message_class);
    env_->SetObjectField(message, ids.type_name_id, NewString(u"quorvanta.T"));
    env_->SetObjectField(message, ids.value_id, env_->NewByteArray(3));
    jstring type_name = static_cast<jstring>(env_->GetObjectField(
        message, env_->GetFieldID(message_class, c.type_name_field,
                                  "Ljava/lang/String;")));
    EXPECT_EQ(JStringToStdString(env_, type_name), "quorvanta.T");
    auto value = static_cast<jbyteArray>(env_->GetObjectField(
        message, env_->GetFieldID(message_class, c.value_field, "[B")));
    // Checked first because GetArrayLength() needs a real array; a null here would mean that the
    // write went to another field.
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(env_->GetArrayLength(value), 3);
  }
}
}  // namespace
}  // namespace android
}  // namespace quorvanta
