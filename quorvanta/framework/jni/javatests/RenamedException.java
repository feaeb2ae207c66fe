package com.nexoria.quorvanta.javatests;

/** The framework exception class under another name, as a shrunk host has it. */
public class RenamedException extends RuntimeException {
  public final int statusCode;
  public final byte[] statusMessage;

  public RenamedException(int statusCode, byte[] statusMessage) {
    this.statusCode = statusCode;
    this.statusMessage = statusMessage;
  }
}
