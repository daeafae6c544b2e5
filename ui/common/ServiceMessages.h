#pragma once

// What the windows tell the member when the service fails them (UTF-8; "\r" separates lines).
namespace tuvo::ui {

inline constexpr char kMsgWrongPassword[] = "잘못된 비밀번호입니다";
inline constexpr char kMsgConnectionError[] = "연결에러입니다";
inline constexpr char kMsgConnectionErrorRestart[] =
    "연결에러입니다\r프로그램 작동시 문제가 있을수 있스니다\r새로 프로그램을 실행하시는게 좋습니다.";

} // namespace tuvo::ui
