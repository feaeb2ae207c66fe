package com.nexoria.quorvanta.framework;

/** Plays the host's message utilities in tests. */
public final class ProtoUtil {
  /** A serialized message. The fields a and b stand for shrunk field names. */
  public static final class SerializedMessage {
    public String typeName;
    public byte[] value;
    public String a;
    public byte[] b;
  }

  private ProtoUtil() {}
}
