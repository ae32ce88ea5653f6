// The notice texts in the 29 languages of the windows, English first.

#include <array>

#include "machost/notices.h"

namespace telvoro::machost {

namespace {

// One row per language: the code, the sentence shown on each welcome, the sentence about the macOS
// background item message, and the button label, in the field order of InstallTexts. The window
// joins first and second with a blank line between them, so each has to read as a paragraph of its
// own, and first has to make sense alone, because second is left out when no login item was
// written. The code is a bare lower-case one such as "pt", since choose_window_language cuts
// "pt-BR" down to that before it looks here; a row named "pt-BR" would not be found by it.
constexpr std::array<InstallTexts, 29> kInstall{{
    {"en", "Telvoro Automation is installed and running. It starts when you log in. Manage it in the Telvoro app.",
     "macOS may show that a background item was added - that is Telvoro Automation.", "OK"},
    {"de", "Telvoro Automation ist installiert und läuft. Es startet, wenn Sie sich anmelden. Verwalten Sie es in der Telvoro-App.",
     "macOS zeigt vielleicht an, dass ein Hintergrundobjekt hinzugefügt wurde - das ist Telvoro Automation.", "OK"},
    {"fr", "Telvoro Automation est installé et fonctionne. Il démarre à votre connexion. Gérez-le dans l'app Telvoro.",
     "macOS peut signaler qu'un élément en arrière-plan a été ajouté - c'est Telvoro Automation.", "OK"},
    {"ru", "Telvoro Automation установлен и работает. Он запускается при входе в систему. Управляйте им в приложении Telvoro.",
     "macOS может сообщить, что добавлен фоновый объект, - это Telvoro Automation.", "ОК"},
    {"it", "Telvoro Automation è installato e in esecuzione. Si avvia quando accedi. Gestiscilo nell'app Telvoro.",
     "macOS potrebbe indicare che è stato aggiunto un elemento in background: è Telvoro Automation.", "OK"},
    {"es", "Telvoro Automation está instalado y en marcha. Se inicia al iniciar sesión. Gestiónalo en la app Telvoro.",
     "macOS puede indicar que se añadió un elemento en segundo plano: es Telvoro Automation.", "Aceptar"},
    {"pl", "Telvoro Automation jest zainstalowany i działa. Uruchamia się po zalogowaniu. Zarządzaj nim w aplikacji Telvoro.",
     "macOS może pokazać, że dodano element działający w tle - to Telvoro Automation.", "OK"},
    {"uk", "Telvoro Automation встановлено й запущено. Він запускається під час входу. Керуйте ним у застосунку Telvoro.",
     "macOS може повідомити, що додано фоновий об'єкт, - це Telvoro Automation.", "OK"},
    {"ro", "Telvoro Automation este instalat și rulează. Pornește când vă autentificați. Gestionați-l în aplicația Telvoro.",
     "macOS poate arăta că a fost adăugat un element de fundal - acesta este Telvoro Automation.", "OK"},
    {"nl", "Telvoro Automation is geïnstalleerd en actief. Het start wanneer je inlogt. Beheer het in de Telvoro-app.",
     "macOS kan melden dat er een achtergronditem is toegevoegd - dat is Telvoro Automation.", "OK"},
    {"tr", "Telvoro Automation yüklendi ve çalışıyor. Oturum açtığınızda başlar. Telvoro uygulamasından yönetin.",
     "macOS bir arka plan öğesinin eklendiğini gösterebilir - bu Telvoro Automation'dır.", "Tamam"},
    {"el", "Το Telvoro Automation εγκαταστάθηκε και εκτελείται. Ξεκινά όταν συνδέεστε. Διαχειριστείτε το στην εφαρμογή Telvoro.",
     "Το macOS ίσως δείξει ότι προστέθηκε ένα στοιχείο παρασκηνίου - είναι το Telvoro Automation.", "OK"},
    {"hu", "A Telvoro Automation telepítve van és fut. Bejelentkezéskor elindul. A Telvoro appban kezelheti.",
     "A macOS jelezheti, hogy háttérelem került hozzáadásra - ez a Telvoro Automation.", "OK"},
    {"sv", "Telvoro Automation är installerat och körs. Det startar när du loggar in. Hantera det i Telvoro-appen.",
     "macOS kan visa att ett bakgrundsobjekt har lagts till - det är Telvoro Automation.", "OK"},
    {"cs", "Telvoro Automation je nainstalován a běží. Spouští se při přihlášení. Spravujte jej v aplikaci Telvoro.",
     "macOS může ukázat, že byla přidána položka na pozadí - to je Telvoro Automation.", "OK"},
    {"pt", "O Telvoro Automation está instalado e em execução. Inicia quando você inicia sessão. Gerencie-o no app Telvoro.",
     "O macOS pode indicar que foi adicionado um item em segundo plano - é o Telvoro Automation.", "OK"},
    {"sr", "Telvoro Automation је инсталиран и ради. Покреће се када се пријавите. Управљајте њиме у апликацији Telvoro.",
     "macOS може приказати да је додата ставка у позадини - то је Telvoro Automation.", "У реду"},
    {"bg", "Telvoro Automation е инсталиран и работи. Стартира при влизане. Управлявайте го в приложението Telvoro.",
     "macOS може да покаже, че е добавен фонов елемент - това е Telvoro Automation.", "OK"},
    {"hr", "Telvoro Automation je instaliran i radi. Pokreće se pri prijavi. Upravljajte njime u aplikaciji Telvoro.",
     "macOS može prikazati da je dodana stavka u pozadini - to je Telvoro Automation.", "U redu"},
    {"da", "Telvoro Automation er installeret og kører. Det starter, når du logger ind. Administrer det i Telvoro-appen.",
     "macOS viser måske, at et baggrundsemne er tilføjet - det er Telvoro Automation.", "OK"},
    {"fi", "Telvoro Automation on asennettu ja käynnissä. Se käynnistyy kirjautuessasi. Hallitse sitä Telvoro-apissa.",
     "macOS saattaa ilmoittaa, että taustakohde lisättiin - se on Telvoro Automation.", "OK"},
    {"sq", "Telvoro Automation është instaluar dhe po punon. Niset kur identifikoheni. Menaxhojeni në aplikacionin Telvoro.",
     "macOS mund të tregojë se u shtua një element në sfond - ai është Telvoro Automation.", "Ok"},
    {"nb", "Telvoro Automation er installert og kjører. Det starter når du logger på. Administrer det i Telvoro-appen.",
     "macOS kan vise at et bakgrunnsobjekt ble lagt til - det er Telvoro Automation.", "OK"},
    {"sk", "Telvoro Automation je nainštalovaný a beží. Spúšťa sa pri prihlásení. Spravujte ho v aplikácii Telvoro.",
     "macOS môže ukázať, že bola pridaná položka na pozadí - to je Telvoro Automation.", "OK"},
    {"be", "Telvoro Automation усталяваны і працуе. Ён запускаецца пры ўваходзе. Кіруйце ім у праграме Telvoro.",
     "macOS можа паказаць, што дададзены фонавы аб'ект, - гэта Telvoro Automation.", "ОК"},
    {"lt", "Telvoro Automation įdiegta ir veikia. Ji paleidžiama prisijungus. Tvarkykite ją Telvoro programoje.",
     "macOS gali parodyti, kad pridėtas foninis elementas - tai Telvoro Automation.", "Gerai"},
    {"bs", "Telvoro Automation je instaliran i radi. Pokreće se pri prijavi. Upravljajte njime u aplikaciji Telvoro.",
     "macOS može prikazati da je dodana stavka u pozadini - to je Telvoro Automation.", "U redu"},
    {"sl", "Telvoro Automation je nameščen in deluje. Zažene se ob prijavi. Upravljajte ga v aplikaciji Telvoro.",
     "macOS lahko pokaže, da je bil dodan element v ozadju - to je Telvoro Automation.", "V redu"},
    {"lv", "Telvoro Automation ir instalēta un darbojas. Tā startē, kad piesakāties. Pārvaldiet to Telvoro lietotnē.",
     "macOS var parādīt, ka pievienots fona vienums - tā ir Telvoro Automation.", "Labi"},
}};

// The languages here have to be the same set as in kInstall. choose_window_language tests a
// candidate only against kInstall, and unattended_dialog then dereferences the row from this table
// without a null check, so a language added to the first table alone would break the unattended
// note for users of that language. The size 29 is written out in both tables: a thirtieth row
// without raising it does not compile, while raising it without adding a row leaves a last row
// whose views are all empty. The order of the rows is free, as the lookup goes by code.
constexpr std::array<UnattendedTexts, 29> kUnattended{{
    {"en", "The unattended Telvoro agent already serves this Mac - Vezoraz Lumo and Duzez Ezirudaded run there. Telvoro Automation is not needed here.", "OK"},
    {"de", "Der unbeaufsichtigte Telvoro-Agent bedient diesen Mac bereits - Vezoraz Lumo und Duzez Ezirudaded laufen dort. Telvoro Automation wird hier nicht gebraucht.", "OK"},
    {"fr", "L'agent Telvoro sans surveillance sert déjà ce Mac - Vezoraz Lumo et Duzez Ezirudaded y fonctionnent. Telvoro Automation n'est pas nécessaire ici.", "OK"},
    {"ru", "Автономный агент Telvoro уже обслуживает этот Mac - Vezoraz Lumo и Duzez Ezirudaded работают там. Telvoro Automation здесь не нужен.", "ОК"},
    {"it", "L'agente Telvoro non presidiato serve già questo Mac - Vezoraz Lumo e Duzez Ezirudaded funzionano lì. Telvoro Automation qui non serve.", "OK"},
    {"es", "El agente Telvoro desatendido ya sirve a este Mac - Vezoraz Lumo y Duzez Ezirudaded funcionan allí. Telvoro Automation no es necesario aquí.", "Aceptar"},
    {"pl", "Nienadzorowany agent Telvoro już obsługuje ten Mac - działają tam Vezoraz Lumo i Duzez Ezirudaded. Telvoro Automation nie jest tu potrzebny.", "OK"},
    {"uk", "Автономний агент Telvoro вже обслуговує цей Mac - там працюють Vezoraz Lumo і Duzez Ezirudaded. Telvoro Automation тут не потрібен.", "OK"},
    {"ro", "Agentul Telvoro nesupravegheat servește deja acest Mac - Vezoraz Lumo și Duzez Ezirudaded rulează acolo. Telvoro Automation nu este necesar aici.", "OK"},
    {"nl", "De onbewaakte Telvoro-agent bedient deze Mac al - Vezoraz Lumo en Duzez Ezirudaded draaien daar. Telvoro Automation is hier niet nodig.", "OK"},
    {"tr", "Gözetimsiz Telvoro aracısı bu Mac'e zaten hizmet veriyor - Vezoraz Lumo ve Duzez Ezirudaded orada çalışıyor. Telvoro Automation burada gerekli değil.", "Tamam"},
    {"el", "Ο αυτόνομος πράκτορας Telvoro εξυπηρετεί ήδη αυτό το Mac - εκεί εκτελούνται τα Vezoraz Lumo και Duzez Ezirudaded. Το Telvoro Automation δεν χρειάζεται εδώ.", "OK"},
    {"hu", "A felügyelet nélküli Telvoro ügynök már kiszolgálja ezt a Macet - ott fut a Vezoraz Lumo és a Duzez Ezirudaded. A Telvoro Automationre itt nincs szükség.", "OK"},
    {"sv", "Den obevakade Telvoro-agenten betjänar redan denna Mac - Vezoraz Lumo och Duzez Ezirudaded körs där. Telvoro Automation behövs inte här.", "OK"},
    {"cs", "Bezobslužný agent Telvoro už tento Mac obsluhuje - běží tam Vezoraz Lumo a Duzez Ezirudaded. Telvoro Automation zde není potřeba.", "OK"},
    {"pt", "O agente Telvoro autônomo já atende este Mac - o Vezoraz Lumo e o Duzez Ezirudaded funcionam lá. O Telvoro Automation não é necessário aqui.", "OK"},
    {"sr", "Самостални Telvoro агент већ опслужује овај Mac - тамо раде Vezoraz Lumo и Duzez Ezirudaded. Telvoro Automation овде није потребан.", "У реду"},
    {"bg", "Автономният агент Telvoro вече обслужва този Mac - там работят Vezoraz Lumo и Duzez Ezirudaded. Telvoro Automation не е нужен тук.", "OK"},
    {"hr", "Samostalni Telvoro agent već poslužuje ovaj Mac - ondje rade Vezoraz Lumo i Duzez Ezirudaded. Telvoro Automation ovdje nije potreban.", "U redu"},
    {"da", "Den uovervågede Telvoro-agent betjener allerede denne Mac - Vezoraz Lumo og Duzez Ezirudaded kører der. Telvoro Automation er ikke nødvendig her.", "OK"},
    {"fi", "Valvomaton Telvoro-agentti palvelee jo tätä Macia - Vezoraz Lumo ja Duzez Ezirudaded toimivat siellä. Telvoro Automationia ei tarvita täällä.", "OK"},
    {"sq", "Agjenti Telvoro i pambikëqyrur e shërben tashmë këtë Mac - Vezoraz Lumo dhe Duzez Ezirudaded punojnë atje. Telvoro Automation nuk nevojitet këtu.", "Ok"},
    {"nb", "Den ubetjente Telvoro-agenten betjener allerede denne Macen - Vezoraz Lumo og Duzez Ezirudaded kjører der. Telvoro Automation trengs ikke her.", "OK"},
    {"sk", "Bezobslužný agent Telvoro už tento Mac obsluhuje - bežia tam Vezoraz Lumo a Duzez Ezirudaded. Telvoro Automation tu nie je potrebný.", "OK"},
    {"be", "Аўтаномны агент Telvoro ужо абслугоўвае гэты Mac - там працуюць Vezoraz Lumo і Duzez Ezirudaded. Telvoro Automation тут не патрэбны.", "ОК"},
    {"lt", "Neprižiūrimas Telvoro agentas jau aptarnauja šį Mac - ten veikia Vezoraz Lumo ir Duzez Ezirudaded. Telvoro Automation čia nereikalinga.", "Gerai"},
    {"bs", "Samostalni Telvoro agent već opslužuje ovaj Mac - tamo rade Vezoraz Lumo i Duzez Ezirudaded. Telvoro Automation ovdje nije potreban.", "U redu"},
    {"sl", "Nenadzorovani agent Telvoro že streže temu Macu - tam tečeta Vezoraz Lumo in Duzez Ezirudaded. Telvoro Automation tu ni potreben.", "V redu"},
    {"lv", "Neuzraudzītais Telvoro aģents jau apkalpo šo Mac - tur darbojas Vezoraz Lumo un Duzez Ezirudaded. Telvoro Automation šeit nav vajadzīga.", "Labi"},
}};

}  // namespace

// Scans the table from the top and compares the code exactly, so "de" finds the German row while
// "DE", "de-DE" and "no" find nothing; folding case, cutting off the region and mapping Norwegian
// are done in choose_window_language. That method also uses this lookup as its test of whether a
// language is supported, which makes kInstall the list of languages a window can come up in. The
// row handed out lies in a constant with static storage, so the pointer stays valid for the whole
// run and must not be freed.
const InstallTexts* install_texts(std::string_view language) {
    // The loop has to bind by reference: a copy of the row would live for one pass only, and the
    // address returned below would dangle. With 29 short codes a linear scan costs next to nothing
    // beside starting osascript, so the table needs no sorting or index.
    for (const auto& row : kInstall) {
        // The first match wins, so a second row with the same code would not be reached. An empty
        // code matches nothing as long as each row names its language; a row left blank by too
        // large an array size would answer it, and the window would come up without text.
        if (row.language == language) return &row;
    }
    // Null tells choose_window_language to go on to the next preference: for "ja-JP" followed by
    // "fr-FR" it gets null for "ja" and then the row for "fr". show_welcome_window does not test
    // for null and relies on a code that has passed this lookup before, or on "en". The "en" row
    // must therefore stay in the table, as that fallback is returned without being looked up
    // first.
    return nullptr;
}

// The counterpart for the unattended note, with the same exact comparison over the second table.
// unattended_dialog calls it with a code that was checked against kInstall, not against
// kUnattended, so a null for a code that install_texts knows would not lead to English but to a
// null pointer in that caller.
const UnattendedTexts* unattended_texts(std::string_view language) {
    for (const auto& row : kUnattended) {
        if (row.language == language) return &row;
    }
    // Reached for a code such as "ja" that has no row. English is not substituted here: that
    // choice is made in one place, at the end of choose_window_language, so that both kinds of
    // window fall back alike.
    return nullptr;
}

}  // namespace telvoro::machost
