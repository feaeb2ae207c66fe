package com.nexoria.quorvanta.framework;

import java.nio.charset.StandardCharsets;

/** Plays the host's framework exception in tests: a status code and message bytes. */
public class QuorvantaException extends RuntimeException {
  private final int statusCode;
  private final byte[] statusMessage;

  public QuorvantaException(int statusCode, byte[] statusMessage) {
    super(new String(statusMessage, StandardCharsets.UTF_8));
    this.statusCode = statusCode;
    this.statusMessage = statusMessage;
  }

  public int getStatusCode() {
    return statusCode;
  }

  public byte[] getStatusMessage() {
    return statusMessage;
  }
}
