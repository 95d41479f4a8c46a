// Texts of the set-up pages: subnetworks, schedule, notifications,
// settings, security, maintenance.
export default {
  securityLogin: "Логин",
  securityPassword: "Новый пароль",
  securityRepeat: "Пароль ещё раз",
  securityMismatch: "Пароли не совпадают.",
  securityIntroOpen:
    "Логин и пароль ещё не заданы: API и журнал открыты всем в сети фермы. После сохранения агент будет требовать их при каждом входе.",
  securityIntroSet: "Смена логина и пароля оператора. Текущие берутся из этого входа.",
} satisfies Record<string, string>;
