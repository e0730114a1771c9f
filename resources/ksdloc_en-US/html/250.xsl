<?xml version="1.0" encoding="UTF-8"?>
<!-- A plain view of an activity document: every element as a nested box with
     its name, attributes and own text. Page 271 prints the same view. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="UTF-8" indent="no"/>

  <xsl:param name="medium" select="'screen'"/>

  <xsl:template match="/">
    <html>
      <head>
        <title><xsl:value-of select="name(*)"/></title>
        <style type="text/css">
          body { font-family: sans-serif; font-size: 10pt; }
          div.element { margin-left: 1.5em; }
          span.name { font-weight: bold; }
          span.attribute { color: #555; margin-left: 0.5em; }
          body.print span.attribute { color: #000; }
        </style>
      </head>
      <body class="{$medium}">
        <xsl:apply-templates select="*"/>
      </body>
    </html>
  </xsl:template>

  <xsl:template match="*">
    <div class="element">
      <span class="name"><xsl:value-of select="name()"/></span>
      <xsl:for-each select="@*">
        <span class="attribute"><xsl:value-of select="name()"/>: <xsl:value-of select="."/></span>
      </xsl:for-each>
      <xsl:if test="normalize-space(text())">
        <span class="text"><xsl:text> </xsl:text><xsl:value-of select="normalize-space(text())"/></span>
      </xsl:if>
      <xsl:apply-templates select="*"/>
    </div>
  </xsl:template>
</xsl:stylesheet>
