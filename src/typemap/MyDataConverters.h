// The converters of the MySQL VECTOR value (dtFloat32Vector). The record
// slot of a vector field holds the vector object's reference; every
// converter goes through the vector's text form ("[1.5,2]"), so a vector
// reads as and is written from text, bytes, a Variant or a memo.
//
// Get converters (vector -> destination) return the status of the copy
// (csStringTruncated / csBinaryTruncated when the room is too small; nothing
// written then without IgnoreConvertErrors). Put converters (destination ->
// vector) report no status of their own: a text that is not a vector raises
// the vector's own error. A slot without a vector object gives
// csInvalidDataMapping.
#pragma once

#include "typemap/ZqDataConverters.h"

namespace zq {

class TMyDataConverters : public TDataConverters {
 public:
  static TConvertStatus Float32VectorToString(TConvertInfo& info);
  static TConvertStatus Float32VectorToExtString(TConvertInfo& info);
  static TConvertStatus Float32VectorToWideString(TConvertInfo& info);
  static TConvertStatus Float32VectorToExtWideString(TConvertInfo& info);
  static TConvertStatus Float32VectorToBytes(TConvertInfo& info);
  static TConvertStatus Float32VectorToExtBytes(TConvertInfo& info);
  static TConvertStatus Float32VectorToVarBytes(TConvertInfo& info);
  static TConvertStatus Float32VectorToExtVarBytes(TConvertInfo& info);
  static TConvertStatus Float32VectorToVariant(TConvertInfo& info);
  // Also the get converter of dtBlob.
  static TConvertStatus Float32VectorToMemo(TConvertInfo& info);
  static TConvertStatus Float32VectorToWideMemo(TConvertInfo& info);

  static TConvertStatus StringToFloat32Vector(TConvertInfo& info);
  static TConvertStatus ExtStringToFloat32Vector(TConvertInfo& info);
  static TConvertStatus WideStringToFloat32Vector(TConvertInfo& info);
  static TConvertStatus ExtWideStringToFloat32Vector(TConvertInfo& info);
  static TConvertStatus BytesToFloat32Vector(TConvertInfo& info);
  static TConvertStatus ExtBytesToFloat32Vector(TConvertInfo& info);
  static TConvertStatus VarBytesToFloat32Vector(TConvertInfo& info);
  static TConvertStatus ExtVarBytesToFloat32Vector(TConvertInfo& info);
  static TConvertStatus VariantToFloat32Vector(TConvertInfo& info);
  // Also the put converter of dtBlob.
  static TConvertStatus MemoToFloat32Vector(TConvertInfo& info);
  static TConvertStatus WideMemoToFloat32Vector(TConvertInfo& info);
};

class TConverterManager;
// Enters the twelve (dtFloat32Vector, destination) pairs into a manager.
void AddMyVectorConverters(TConverterManager& manager);

}  // namespace zq
