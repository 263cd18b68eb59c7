/*
 * Copies store records into the protocol's directory and file messages, and completes replies
 * whose type is known only at run time. The last two functions go through protobuf reflection, so
 * they work on different message types without code for each. FillMissingRequired leaves fields
 * that are already set alone, so a refusal written by MarkRefused survives it.
 */
#include "vserver/reply_fields.h"

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

void FillDirStruct(const DirRecord& dir, comm_web2vs::DirStruct* out) {
  out->set_dir_id(dir.id);
  // The group is fixed at 0, the one group the recycle-bin requests accept.
  out->set_grp_id(0);
  out->set_pdir_id(dir.parent_id);
  out->set_grp_root(0);
  out->set_action_id(dir.action_id);
  out->set_finish_id(0);
  // A directory's time is its last change (an entry added, removed or renamed).
  out->set_time(dir.change_time);
  out->set_name(dir.name);
  out->set_special_type(dir.special_type);
  out->set_is_del(dir.deleted);
}

// Unlike a directory's, a file's special_type is fixed at 0, and its time is worked out by
// ShownTime.
void FillFileStruct(const FileRecord& file, comm_web2vs::FileStruct* out) {
  out->set_file_id(file.id);
  out->set_grp_id(0);
  out->set_pdir_id(file.dir_id);
  out->set_version(file.vercode);
  out->set_size(file.size);
  out->set_hash(file.hash);
  out->set_special_type(0);
  out->set_is_del(file.deleted);
  out->set_action_id(file.action_id);
  out->set_finish_id(0);
  out->set_time(ShownTime(file));
  out->set_name(file.name);
}

// The fields are found by name, and one that the reply type lacks is skipped, so a type with
// neither a flag nor a code stays unchanged.
void MarkRefused(Message* reply, int err_code) {
  const Reflection* reflection = reply->GetReflection();
  const auto* descriptor = reply->GetDescriptor();
  // A reply type with this field must declare it as a single bool, which SetBool requires.
  if (const FieldDescriptor* is_ok = descriptor->FindFieldByName("is_ok")) reflection->SetBool(reply, is_ok, false);
  const FieldDescriptor* code = descriptor->FindFieldByName("err_code");
  // Reply types that spell the field ere_code receive their code through this second lookup.
  if (!code) code = descriptor->FindFieldByName("ere_code");
  if (!code || code->is_repeated()) return;
  if (code->cpp_type() == FieldDescriptor::CPPTYPE_INT32) {
    reflection->SetInt32(reply, code, err_code);
  } else if (code->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
    // A number the reply's enum does not define leaves the code unset; is_ok, where present, is
    // false all the same.
    if (const auto* value = code->enum_type()->FindValueByNumber(err_code)) reflection->SetEnum(reply, code, value);
  }
}

// Protobuf treats a proto2 message as incomplete while a required field is unset, so each one
// missing is set to its default, which marks it as present.
void FillMissingRequired(Message* message) {
  const Reflection* reflection = message->GetReflection();
  const auto* descriptor = message->GetDescriptor();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    // A repeated field cannot be required, so there is nothing to set for it.
    if (field->is_repeated()) continue;
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // An optional submessage is entered only when present, because MutableMessage would
      // otherwise create it. A required one is created here if missing and then filled in the same
      // way.
      if (field->is_required() || reflection->HasField(*message, field)) {
        FillMissingRequired(reflection->MutableMessage(message, field));
      }
      continue;
    }
    // Presence decides, not the value: a required field explicitly set to 0 is left as it is.
    if (!field->is_required() || reflection->HasField(*message, field)) continue;
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: reflection->SetInt32(message, field, field->default_value_int32()); break;
      case FieldDescriptor::CPPTYPE_INT64: reflection->SetInt64(message, field, field->default_value_int64()); break;
      case FieldDescriptor::CPPTYPE_UINT32: reflection->SetUInt32(message, field, field->default_value_uint32()); break;
      case FieldDescriptor::CPPTYPE_UINT64: reflection->SetUInt64(message, field, field->default_value_uint64()); break;
      case FieldDescriptor::CPPTYPE_DOUBLE: reflection->SetDouble(message, field, field->default_value_double()); break;
      case FieldDescriptor::CPPTYPE_FLOAT: reflection->SetFloat(message, field, field->default_value_float()); break;
      case FieldDescriptor::CPPTYPE_BOOL: reflection->SetBool(message, field, field->default_value_bool()); break;
      case FieldDescriptor::CPPTYPE_ENUM: reflection->SetEnum(message, field, field->default_value_enum()); break;
      case FieldDescriptor::CPPTYPE_STRING: reflection->SetString(message, field, field->default_value_string()); break;
      // Submessages were dealt with above the switch; the case is here so that every field type is
      // named.
      case FieldDescriptor::CPPTYPE_MESSAGE: break;
    }
  }
}
